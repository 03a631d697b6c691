// Session search speed: searchSessions over 1,000 one-hour transcripts
// (720 five-second segments of about 12 words, three speakers) < 100 ms,
// for a query found nowhere (every transcript is built and scanned) and one
// that contains non-ASCII letters. One word in six of the corpus is
// non-ASCII (the slow path of lower-casing). BM_SearchInName finds every
// session: it measures the copies the result is made of, not the scan.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/compression.h"
#include "base/event_bus.h"
#include "session/session_coding.h"
#include "session/session_store.h"

namespace {

namespace fs = std::filesystem;
using namespace mirel;
using session::Session;

const char* kWords[] = {"so", "the", "next", "step", "is", "to", "review", "budget", "numbers", "with",
                        "Anna", "before", "Friday", "okay", "we", "agreed", "that", "release", "slips", "again",
                        "Über", "café", "Straße", "naïve"};

// The index moves the creation time back one hour per session, so the sessions lie at different
// times, and spreads them over the tags "team 0" to "team 6".
Session makeHour(int index, std::mt19937& rng) {
  Session s;
  s.id = base::Uuid::random();
  s.name = "Meeting " + std::to_string(index);
  s.createdAt = s.updatedAt = std::chrono::system_clock::now() - std::chrono::hours(index);
  s.tags = {"planning", "team " + std::to_string(index % 7)};
  // Speaker 2 occurs in the segments but has no name here, so the corpus holds both named and
  // unnamed speakers.
  s.speakerNames = {{0, "Anna"}, {1, "Bruno"}};
  for (int i = 0; i < 720; ++i) {
    session::TranscriptSegment seg;
    seg.id = base::Uuid::random();
    seg.timestamp = s.createdAt + std::chrono::seconds(5 * i);
    seg.startTime = 5.0 * i;
    seg.endTime = 5.0 * i + 5;
    // 10 to 14 words, 12 on average.
    const int words = 10 + static_cast<int>(rng() % 5);
    for (int w = 0; w < words; ++w) {
      if (w) seg.text += ' ';
      seg.text += kWords[rng() % std::size(kWords)];
    }
    // Evaluated as (i / 12) % 3: a speaker keeps the floor for 12 segments, one minute, before the
    // next takes over. Segment 40 gives 40 / 12 = 3 and so speaker 0 again.
    seg.speakerId = static_cast<std::int64_t>(i / 12 % 3);
    s.segments.push_back(std::move(seg));
  }
  return s;
}

struct Corpus {
  fs::path folder;
  base::EventBus bus;
  // Declared after the bus it points to, so it is destroyed first.
  std::unique_ptr<session::SessionStore> store;

  Corpus() {
    const fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    folder = root / ("mirel-search-bench-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::mt19937 rng(7);
    // The files must exist before the store is constructed below, because it loads the folder at
    // start-up.
    for (int i = 0; i < 1000; ++i) {
      const Session s = makeHour(i, rng);
      std::ofstream(folder / (s.id.toString() + ".json.gz"), std::ios::binary)
          << base::deflateRaw(session::encodeSession(s), 1);
    }
    session::SessionStore::Dependencies deps;
    // The path is copied into the closure, which therefore does not refer back to this object.
    deps.sessionsDirectory = [f = folder] { return std::optional<fs::path>(f); };
    deps.bus = &bus;
    store = std::make_unique<session::SessionStore>(std::move(deps));
  }
  ~Corpus() { fs::remove_all(folder); }
};

// Built on the first call and shared by all the benchmarks here, so the cost of writing and
// loading 1,000 sessions is paid once.
Corpus& corpus() {
  static Corpus c;
  return c;
}

void search(benchmark::State& state, const char* query, std::set<std::string> tags = {}) {
  // Fetched before the loop, so building the corpus is not timed.
  auto& store = *corpus().store;
  std::size_t found = 0;
  for (auto _ : state) {
    auto result = store.searchSessions(query, tags, {});
    found = result.size();
    benchmark::DoNotOptimize(result.data());
  }
  state.counters["sessions"] = static_cast<double>(store.sessions().size());
  state.counters["found"] = static_cast<double>(found);
}

// Neither word occurs in the word list, the names or the tags, so no early match can shorten the
// scan.
void BM_SearchNowhere(benchmark::State& state) { search(state, "quarterly forecast"); }
BENCHMARK(BM_SearchNowhere)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchNonAsciiNowhere(benchmark::State& state) { search(state, "GRÜẞE"); }
BENCHMARK(BM_SearchNonAsciiNowhere)->Unit(benchmark::kMillisecond)->UseRealTime();

// The names are written "Meeting", so this matches only when case is ignored.
void BM_SearchInName(benchmark::State& state) { search(state, "MEETING"); }
BENCHMARK(BM_SearchInName)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every session carries "planning", so the filter removes none. "team 3" belongs to the indices
// with remainder 3 modulo 7, from 3 to 997, which makes 143 sessions.
void BM_SearchInTagFilteredByTag(benchmark::State& state) { search(state, "team 3", {"planning"}); }
BENCHMARK(BM_SearchInTagFilteredByTag)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
