// Session file speed and memory:
//   saveSession of a three-hour session (2,160 five-second segments): < 15 ms
//   start-up load of 1,000 sessions of 100 segments: < 1 s
//   start-up load of 10,000 such sessions: < 2 s on 8 threads, < 1 s per
//   2,500 on 2; peak heap during the load <= 1.2x the loaded store
//   reading one 50 KB session file: peak heap < 1 MiB
// The peak is measured with counting global operator new/delete below and
// reported as the counter "peak_bytes".
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <fstream>
#include <random>

#include "base/compression.h"
#include "base/event_bus.h"
#include "base/logging.h"
#include "session/session_coding.h"
#include "session/session_store.h"

namespace {

// Counting costs time; only the memory benchmark switches it on.
std::atomic<bool> gCounting{false};
// While counting is on, gLive holds the bytes allocated minus the bytes freed since the last
// reset, and gPeak the highest value it reached. Neither is cleared here: a benchmark zeroes both
// before it switches gCounting on.
std::atomic<long long> gLive{0}, gPeak{0};

// Measures a block by malloc_usable_size, which includes the allocator's rounding. operator delete
// uses the same measure, so a block counted on both sides cancels to zero. This runs inside
// operator new, so it must not allocate through new itself or it would recurse.
void noteAlloc(void* p) {
  if (!p || !gCounting.load(std::memory_order_relaxed)) return;
  // fetch_add returns the value before the addition, so the size is added once more to get this
  // thread's own total: with 100 bytes live and a block of 24, now is 124.
  const long long now = gLive.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                        static_cast<long long>(malloc_usable_size(p));
  long long peak = gPeak.load();
  // A failed exchange reloads peak with the current value. The loop therefore ends either when
  // this total is stored or when another thread has already recorded one at least as high.
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// Replaces the global operator for the whole program, the libraries' C++ allocations included. The
// default new[] forwards here too. Zero bytes are asked for as one, because malloc(0) may return
// null and that would be taken for a failure.
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  // The size has to be read before free. A block allocated before counting began and freed during
  // it lowers gLive, although it was not added.
  if (p && gCounting.load(std::memory_order_relaxed)) gLive.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
// The size passed in is ignored, so both forms subtract the same usable size.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace fs = std::filesystem;
using namespace mirel;
using session::Session;

const char* kWords[] = {"so", "the", "next", "step", "is", "to", "review", "budget", "numbers", "with",
                        "Anna", "before", "Friday", "okay", "we", "agreed", "that", "release", "slips", "again"};

// Words, confidence and speakers are drawn from rng, so a seed repeats them; ids and the creation
// time do not come from it. Segments start five seconds apart, so 2,160 of them make 10,800
// seconds, or three hours.
session::Session makeSession(int segments, std::mt19937& rng) {
  Session s;
  s.id = base::Uuid::random();
  s.name = "Weekly planning";
  s.createdAt = s.updatedAt = std::chrono::system_clock::now();
  s.audioSource = session::AudioSource::systemAudioAndMicrophone;
  s.audioFilePath = "/home/user/.local/share/Mirel/sessions/" + s.id.toString() + ".m4a";
  s.tags = {"planning", "budget"};
  for (int i = 0; i < segments; ++i) {
    session::TranscriptSegment seg;
    seg.id = base::Uuid::random();
    seg.timestamp = s.createdAt + std::chrono::seconds(5 * i);
    seg.startTime = 5.0 * i;
    seg.endTime = 5.0 * i + 4.96;
    for (int w = 0; w < 14; ++w) {
      if (w) seg.text += ' ';
      seg.text += kWords[rng() % std::size(kWords)];
    }
    // The remainder is 0 to 499, which gives a confidence from 0.5 to 0.999.
    seg.confidence = 0.5f + static_cast<float>(rng() % 500) / 1000.0f;
    seg.speakerId = static_cast<std::int64_t>(rng() % 3);
    s.segments.push_back(std::move(seg));
  }
  return s;
}

fs::path scratchFolder(const char* name) {
  // tmpfs when there is one: the targets exclude the disk flush.
  const fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  // The process id keeps runs at the same time apart. Within one process the same name gives the
  // same path again, and each call empties it.
  fs::path p = root / ("mirel-session-bench-" + std::to_string(getpid()) + "-" + name);
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// The store gets a bare pointer to the bus, so callers declare the bus before the store and it is
// destroyed after it. The folder is captured by value and does not depend on the caller's path
// object.
std::unique_ptr<session::SessionStore> storeAt(const fs::path& folder, base::EventBus& bus,
                                               std::size_t loadThreads = 0) {
  session::SessionStore::Dependencies deps;
  deps.sessionsDirectory = [folder] { return std::optional<fs::path>(folder); };
  deps.bus = &bus;
  deps.loadThreads = loadThreads;
  return std::make_unique<session::SessionStore>(std::move(deps));
}

// saveSession without the file write: encoding and the store's compression.
void BM_EncodeAndCompressThreeHours(benchmark::State& state) {
  std::mt19937 rng(1);
  const fs::path folder = scratchFolder("compress");
  base::EventBus bus;
  auto store = storeAt(folder, bus);
  const Session s = makeSession(2160, rng);
  std::size_t bytes = 0, jsonBytes = 0;
  for (auto _ : state) {
    const std::string json = session::encodeSession(s);
    const auto packed = store->compress(json);
    jsonBytes = json.size();
    bytes = packed->size();
    benchmark::DoNotOptimize(packed->data());
  }
  state.counters["json_bytes"] = static_cast<double>(jsonBytes);
  state.counters["file_bytes"] = static_cast<double>(bytes);
  fs::remove_all(folder);
}
BENCHMARK(BM_EncodeAndCompressThreeHours)->Unit(benchmark::kMillisecond);

void BM_EncodeThreeHours(benchmark::State& state) {
  std::mt19937 rng(1);
  const Session s = makeSession(2160, rng);
  for (auto _ : state) benchmark::DoNotOptimize(session::encodeSession(s));
}
BENCHMARK(BM_EncodeThreeHours)->Unit(benchmark::kMillisecond);

void BM_DecodeThreeHours(benchmark::State& state) {
  std::mt19937 rng(1);
  const std::string json = session::encodeSession(makeSession(2160, rng));
  for (auto _ : state) benchmark::DoNotOptimize(session::decodeSession(json));
}
BENCHMARK(BM_DecodeThreeHours)->Unit(benchmark::kMillisecond);

void BM_SaveSessionThreeHours(benchmark::State& state) {
  std::mt19937 rng(2);
  const fs::path folder = scratchFolder("save");
  base::EventBus bus;
  auto store = storeAt(folder, bus);
  const Session s = makeSession(2160, rng);
  for (auto _ : state) store->saveSession(s);
  fs::remove_all(folder);
}
BENCHMARK(BM_SaveSessionThreeHours)->Unit(benchmark::kMillisecond);

void BM_StartupLoad1000Sessions(benchmark::State& state) {
  std::mt19937 rng(3);
  const fs::path folder = scratchFolder("startup");
  for (int i = 0; i < 1000; ++i) {
    const Session s = makeSession(100, rng);
    // The stream is a temporary that closes at the end of the statement, so each file is
    // completely written before a store loads the folder.
    std::ofstream(folder / (s.id.toString() + ".json.gz"), std::ios::binary)
        << base::deflateRaw(session::encodeSession(s));
  }
  base::EventBus bus;
  std::size_t loaded = 0;
  for (auto _ : state) {
    auto store = storeAt(folder, bus);
    loaded = store->sessions().size();
  }
  state.counters["sessions"] = static_cast<double>(loaded);
  fs::remove_all(folder);
}
BENCHMARK(BM_StartupLoad1000Sessions)->Unit(benchmark::kMillisecond)->Iterations(3);

// User plus system time of all threads in the process, so the difference between two calls
// includes the loading threads' work.
double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// 10,000 sessions of 100 segments, written once for the start-up benchmarks
// below and removed at exit.
const fs::path& tenThousandSessions() {
  // The static is filled on the first call, so a run that filters out both benchmarks using it
  // does not write the files.
  static const fs::path folder = [] {
    std::mt19937 rng(5);
    const fs::path f = scratchFolder("startup10k");
    for (int i = 0; i < 10000; ++i) {
      const Session s = makeSession(100, rng);
      std::ofstream(f / (s.id.toString() + ".json.gz"), std::ios::binary) << base::deflateRaw(session::encodeSession(s));
    }
    // atexit takes a plain function, so the lambda cannot capture the path and works it out again;
    // scratchFolder recreates the folder empty before it is removed. It could not read `folder`
    // either: this is registered before that static is complete, so it runs after its destruction.
    std::atexit([] { fs::remove_all(scratchFolder("startup10k")); });
    return f;
  }();
  return folder;
}

// Targets: under 2 s on 8 threads; under 1 s per 2,500 sessions on 2 (that
// is under 4 s for all 10,000). One thread is shown for comparison.
void BM_StartupLoad10000Sessions(benchmark::State& state) {
  const fs::path& folder = tenThousandSessions();
  base::EventBus bus;
  std::size_t loaded = 0;
  double seconds = 0;
  double cpuSeconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = processCpuSeconds();
    auto store = storeAt(folder, bus, static_cast<std::size_t>(state.range(0)));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpuSeconds += processCpuSeconds() - cpuStart;
    loaded = store->sessions().size();
    // Freeing 10,000 sessions is not part of the load, so the store is destroyed with the timer
    // stopped.
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["sessions"] = static_cast<double>(loaded);
  state.counters["threads"] = static_cast<double>(state.range(0));
  // CPU seconds of all threads per wall second: how many cores the load got
  // (on a busy machine, fewer than it asked for).
  state.counters["cores_used"] = seconds > 0 ? cpuSeconds / seconds : 0.0;
  // Mean seconds per load, scaled to 2,500 sessions: 4.8 s over 3 loads of 10,000 gives 1.6 * 2500
  // / 10000 = 0.4. If nothing was loaded, the divisor is 1 instead of 0.
  state.counters["s_per_2500"] =
      seconds / static_cast<double>(state.iterations()) * 2500.0 / static_cast<double>(loaded ? loaded : 1);
}
BENCHMARK(BM_StartupLoad10000Sessions)->Arg(8)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Target: the heap's peak during the load at most 1.2 times what the loaded
// store holds afterwards.
void BM_StartupLoad10000SessionsPeakHeap(benchmark::State& state) {
  const fs::path& folder = tenThousandSessions();
  base::EventBus bus;
  long long peak = 0, held = 0;
  for (auto _ : state) {
    // Both counters are cleared while counting is still off, and the files were written before
    // this point, so the figures start with the store's construction.
    gLive.store(0);
    gPeak.store(0);
    gCounting.store(true);
    auto store = storeAt(folder, bus, 8);
    // Read while the store is alive, so this is what the load left allocated. Counting stops
    // before the check below, which keeps that check out of the figures.
    held = gLive.load();
    peak = gPeak.load();
    gCounting.store(false);
    if (store->sessions().size() != 10000) state.SkipWithError("not every session loaded");
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["held_bytes"] = static_cast<double>(held);
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["peak_over_held"] = held > 0 ? static_cast<double>(peak) / static_cast<double>(held) : 0.0;
}
BENCHMARK(BM_StartupLoad10000SessionsPeakHeap)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Read50KBFilePeakHeap(benchmark::State& state) {
  std::mt19937 rng(4);
  const fs::path folder = scratchFolder("read");
  base::EventBus bus;
  auto store = storeAt(folder, bus);  // empty: loadSession must go to the file
  // Grow the session until its file is about 50 KB.
  int segments = 50;
  Session s;
  std::string packed;
  // Each try builds a whole new session, starting at 75 segments. The loop stops at the first one
  // of at least 51,200 bytes, so the file can exceed that by about what 25 segments add.
  do {
    segments += 25;
    s = makeSession(segments, rng);
    packed = base::deflateRaw(session::encodeSession(s));
  } while (packed.size() < 50 * 1024);
  std::ofstream(folder / (s.id.toString() + ".json.gz"), std::ios::binary) << packed;

  long long peak = 0;
  for (auto _ : state) {
    gLive.store(0);
    gPeak.store(0);
    gCounting.store(true);
    {
      // The inner block destroys the result while counting is still on, so its memory is
      // subtracted again before the switch goes off.
      auto loaded = store->loadSession(s.id);
      benchmark::DoNotOptimize(loaded);
      if (!loaded) state.SkipWithError("session did not load");
    }
    gCounting.store(false);
    // Overwritten in each iteration: the reported peak is that of the last read.
    peak = gPeak.load();
  }
  state.counters["file_bytes"] = static_cast<double>(packed.size());
  state.counters["json_bytes"] = static_cast<double>(session::encodeSession(s).size());
  state.counters["peak_bytes"] = static_cast<double>(peak);
  fs::remove_all(folder);
}
BENCHMARK(BM_Read50KBFilePeakHeap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
