// What Edit and Save of a one-hour transcript in segment mode (720 segments,
// two speakers taking turns) cost the main thread through the popover's view
// model and the real store: the target is under 50 ms each.
#include <benchmark/benchmark.h>

#include "../../tests/ui_popover/transcript_editing_fixture.h"
#include "ui/popover/session/transcript_editor.h"

namespace {

using namespace mirel;

constexpr int kSegments = 720;

test::EditingFixture& fixture() {
  static test::EditingFixture* f = [] {
    auto* made = new test::EditingFixture();
    std::vector<test::SegmentSpec> specs;
    for (int i = 0; i < kSegments; ++i)
      specs.push_back({"we went through the plan for the next release and agreed on owners " + std::to_string(i),
                       (i / 3) % 2, i * 5.0, i * 5.0 + 5});
    auto s = made->make("Hour", specs);
    made->build().setSelectedSession(s);
    return made;
  }();
  return *f;
}

void BM_Edit(benchmark::State& state) {
  auto* editor = fixture().model->transcriptEditor();
  for (auto _ : state) {
    editor->beginEditing();
    state.PauseTiming();
    editor->cancel();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Edit)->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& state) {
  auto& f = fixture();
  auto* editor = f.model->transcriptEditor();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    editor->beginEditing();
    const auto& segments = f.model->selectedSession()->segments;
    editor->setSegmentText(segments[static_cast<std::size_t>(n % kSegments)].id, "edited " + std::to_string(n));
    ++n;
    state.ResumeTiming();
    editor->save();
  }
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
