// What the month calendar's counts cost over 10,000 stored sessions, one an
// hour back from today with a short transcript: one month's counts without a
// filter (one pass over the store, to stay under 20 ms), the same under a
// text filter next to one store search with that text (the counts test the
// text only for the month's sessions, so they should cost no more), and a
// month step through the browser, which counts again once.
#include <benchmark/benchmark.h>

#include "support/fake_model_catalogue.h"
#include "../../tests/ui_popover/popover_fixture.h"
#include "session/session_filter.h"
#include "ui/popover/calendar_model.h"

namespace {

using namespace mirel;

constexpr int kSessions = 10'000;
constexpr int kSegments = 20;

test::PopoverFixture& fixture() {
  static test::PopoverFixture* f = [] {
    auto* made = new test::PopoverFixture();
    made->clock = test::localTime(2026, 12, 16, 15);
    for (int i = 0; i < kSessions; ++i) {
      session::Session s;
      s.id = base::Uuid::random();
      s.name = "Meeting " + std::to_string(i);
      s.createdAt = s.updatedAt = made->clock - std::chrono::hours(i);
      if (i % 3 == 0) s.tags = {"work"};
      for (int k = 0; k < kSegments; ++k) {
        session::TranscriptSegment seg;
        seg.id = base::Uuid::random();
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
    made->model->setSessionViewMode(ui::popover::SessionViewMode::calendar);
    return made;
  }();
  return *f;
}

const QDate kMonth(2026, 11, 1);

void BM_MonthCountsWithoutFilter(benchmark::State& state) {
  auto& f = fixture();
  const session::SessionFilter none("", {}, {});
  int total = 0;
  for (auto _ : state) {
    const auto counts = ui::popover::sessionCountsByDay(f.store->sessions(), kMonth, none);
    total = 0;
    for (int c : counts) total += c;
    benchmark::DoNotOptimize(total);
  }
  state.counters["counted"] = total;
}
BENCHMARK(BM_MonthCountsWithoutFilter)->Unit(benchmark::kMillisecond);

void BM_MonthCountsWithATextFilter(benchmark::State& state) {
  auto& f = fixture();
  const session::SessionFilter text("owners 19", {}, {});
  for (auto _ : state) {
    const auto counts = ui::popover::sessionCountsByDay(f.store->sessions(), kMonth, text);
    benchmark::DoNotOptimize(counts.data());
  }
}
BENCHMARK(BM_MonthCountsWithATextFilter)->Unit(benchmark::kMillisecond);

void BM_OneStoreSearchWithThatText(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto found = f.store->searchSessions("owners 19", {}, {});
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_OneStoreSearchWithThatText)->Unit(benchmark::kMillisecond);

void BM_MonthStepCountsOnce(benchmark::State& state) {
  auto& f = fixture();
  auto& browser = *f.model->browser();
  std::int64_t i = 0;
  for (auto _ : state) {
    if (i++ % 2) {
      browser.goToNextMonth();
    } else {
      browser.goToPreviousMonth();
    }
    benchmark::DoNotOptimize(browser.calendar()->rows());
  }
}
BENCHMARK(BM_MonthStepCountsOnce)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
