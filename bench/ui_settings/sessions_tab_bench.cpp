// The Sessions tab over 2,000 sessions, 500 of them with a videos folder:
// a redraw reads the last statistics and makes no file-system call; the
// statistics job walks the folders on the pool. Reported: the job's time
// from request to rows, and the longest the main thread is held meanwhile
// (the snapshot of the paths and the rows' update; the target is under
// 16 ms, one frame).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/manual_main_queue.h"
#include "base/settings_store.h"
#include "base/task_pool.h"
#include "common/settings_keys.h"
#include "session/session_store.h"
#include "support/temp_env.h"
#include "ui/settings/sessions_tab_model.h"
#include "ui/settings/settings_view_model.h"

namespace {

using namespace mirel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 2000;
constexpr int kWithVideos = 500;

// Everything the tab needs, built in declaration order: the temporary home comes first because the
// settings path and the sessions folder are derived from it.
struct World {
  test::IsolatedHome home;
  std::shared_ptr<base::ManualMainQueue> queue = std::make_shared<base::ManualMainQueue>();
  // hardware_concurrency() may return 0, so the pool gets at least two threads; 16 hardware
  // threads give 8.
  base::TaskPool pool{std::max(2u, std::thread::hardware_concurrency() / 2)};
  base::EventBus bus;
  base::SettingsStore settings{home.configHome() / "Mirel/settings.json"};
  std::atomic<int> folderLookups{0};
  std::unique_ptr<session::SessionStore> store;
  std::unique_ptr<ui::settings::SettingsViewModel> window;

  World() {
    base::MainQueue::setShared(queue);
    common::registerDefaultSettings(settings);
    const fs::path folder = home.dataHome() / "Mirel" / "sessions";
    session::SessionStore::Dependencies d;
    // Counts each time the store asks for its folder, which BM_Redraw reports. The counter is
    // atomic, so a request from a pool thread is counted correctly too.
    d.sessionsDirectory = [this, folder] {
      ++folderLookups;
      return std::optional(folder);
    };
    d.bus = &bus;
    auto writer = std::make_unique<session::SessionStore>(d);
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < kSessions; ++i) {
      session::Session s;
      s.id = base::Uuid::random();
      s.name = "Meeting " + std::to_string(i);
      s.createdAt = s.updatedAt = now - std::chrono::hours(i);
      // 2000 / 500 = 4, so sessions 0, 4, ... 1996 get folders. Each holds one 4,096-byte video
      // and four 1,024-byte screenshots: 8,192 bytes per session, 4,096,000 in all.
      if (i % (kSessions / kWithVideos) == 0) {
        const fs::path videos = folder / s.id.toString() / "videos";
        const fs::path shots = folder / s.id.toString() / "screenshots";
        fs::create_directories(videos);
        fs::create_directories(shots);
        test::writeFile(videos / "recording.mp4", std::string(4096, 'v'));
        for (int k = 0; k < 4; ++k) test::writeFile(shots / (std::to_string(k) + ".jpg"), std::string(1024, 's'));
        s.videoFolderPath = videos.string();
        s.screenshotFolderPath = shots.string();
      }
      writer->saveSession(s);
    }
    // The writer is gone before a second store opens the same folder, so the measured store starts
    // from what was saved and not from the writer's memory.
    writer.reset();
    store = std::make_unique<session::SessionStore>(d);
    ui::settings::SettingsViewModel::Dependencies w;
    w.settings = &settings;
    w.bus = &bus;
    w.queue = queue.get();
    w.pool = &pool;
    w.sessionStore = store.get();
    window = std::make_unique<ui::settings::SettingsViewModel>(std::move(w));
  }
};

// Built on first use and shared by both benchmarks, so the 2,000 sessions are written once. It is
// never destroyed.
World& world() {
  static World* w = new World();
  return *w;
}

// One statistics run; returns the longest single hold of the main thread.
double runStatistics(World& w) {
  auto& tab = *w.window->sessions();
  // Taken before the request, so that the end of this run shows as a change in the count.
  const int before = tab.statisticsRuns();
  double longest = 0;
  auto start = Clock::now();
  tab.refreshStatistics();  // the snapshot, on the main thread
  longest = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // The queue has to be run here for the job's result to reach the tab. The loop has no timeout:
  // it ends when the run count changes.
  while (tab.statisticsRuns() == before) {
    start = Clock::now();
    w.queue->runPending();
    longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Leaves the processor to the pool between polls. It can add some 0.2 ms to the job's time,
    // but isn't part of a measured hold.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return longest;
}

void BM_StatisticsJob(benchmark::State& state) {
  auto& w = world();
  double longest = 0;
  // Keeps the worst hold over all iterations, not the mean.
  for (auto _ : state) longest = std::max(longest, runStatistics(w));
  auto& tab = *w.window->sessions();
  state.counters["withVideo"] = tab.sessionsWithVideoCount();
  state.counters["bytes"] = static_cast<double>(tab.storageBytes());
  state.counters["longestMainThreadHoldMs"] = longest;
}
// Wall time, because the walk runs on pool threads while this one mostly sleeps; its CPU time
// would miss the work.
BENCHMARK(BM_StatisticsJob)->Unit(benchmark::kMillisecond)->UseRealTime();

// One statistics run comes first so the getters have results to read. Both counters are
// differences from the values after that run, so 0 means the redraws caused no folder lookup and
// no new run.
void BM_Redraw(benchmark::State& state) {
  auto& w = world();
  auto& tab = *w.window->sessions();
  runStatistics(w);
  const int lookups = w.folderLookups;
  const int runs = tab.statisticsRuns();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tab.totalSessions());
    benchmark::DoNotOptimize(tab.sessionsWithVideoCount());
    benchmark::DoNotOptimize(tab.storageUsedText());
  }
  state.counters["folderLookups"] = w.folderLookups - lookups;
  state.counters["statisticsRuns"] = tab.statisticsRuns() - runs;
}
BENCHMARK(BM_Redraw)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
