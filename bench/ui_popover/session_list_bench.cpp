// What a typed character costs the popover over 1,000 one-hour sessions: the
// store's own search, and the view model's whole step (search, then the list
// model rebuilt). The rebuild should add under a tenth to the search.
// Drawing reads the list model only, and no timer runs while nothing processes.
#include <benchmark/benchmark.h>

#include "support/fake_model_catalogue.h"
#include "../../tests/ui_popover/popover_fixture.h"

namespace {

using namespace mirel;

constexpr int kSessions = 1000;
constexpr int kSegmentsPerHour = 360;  // one every ten seconds

test::PopoverFixture& fixture() {
  static test::PopoverFixture* f = [] {
    auto* made = new test::PopoverFixture();
    // Written as files, then read by a fresh store, as at a launch.
    for (int i = 0; i < kSessions; ++i) {
      session::Session s;
      s.id = base::Uuid::random();
      s.name = "Meeting " + std::to_string(i);
      s.createdAt = s.updatedAt = made->clock - std::chrono::hours(i);
      for (int k = 0; k < kSegmentsPerHour; ++k) {
        session::TranscriptSegment seg;
        seg.id = base::Uuid::random();
        seg.startTime = k * 10.0;
        seg.endTime = seg.startTime + 10.0;
        seg.text = "we went through the plan for the next release and agreed on owners " + std::to_string(k);
        s.segments.push_back(std::move(seg));
      }
      made->store->saveSession(s);
    }
    session::SessionStore::Dependencies deps;
    deps.sessionsDirectory = [made] { return std::optional(made->dir.path() / "sessions"); };
    deps.now = [made] { return made->clock; };
    deps.bus = &made->bus;
    made->store = std::make_unique<session::SessionStore>(deps);
    made->build();
    return made;
  }();
  return *f;
}

// Two queries one character apart, as typing and deleting gives them.
const char* queryFor(std::int64_t i) { return (i % 2) ? "owners 35" : "owners 3"; }

void BM_StoreSearch(benchmark::State& state) {
  auto& f = fixture();
  std::int64_t i = 0;
  for (auto _ : state) {
    auto found = f.store->searchSessions(queryFor(i++), {}, {});
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_StoreSearch)->Unit(benchmark::kMillisecond);

void BM_TypedCharacterRebuildsTheList(benchmark::State& state) {
  auto& f = fixture();
  std::int64_t i = 0;
  for (auto _ : state) {
    f.model->setSearchQuery(QString::fromLatin1(queryFor(i++)));
    benchmark::DoNotOptimize(f.model->filteredSessions()->count());
  }
  state.counters["listed"] = f.model->filteredSessions()->count();
  state.counters["timerRunning"] = f.model->isRefreshTimerRunning() ? 1 : 0;
}
BENCHMARK(BM_TypedCharacterRebuildsTheList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
