// Re-transcription's own work per five-second chunk, outside the engine: the
// hallucination check, appending the segment and saving the session file.
// Target: in a one-hour session (720 chunks) it stays under 5% of a
// base-sized chunk transcription even at the last chunk, and memory stays
// flat across chunks.
//
//   BM_ChunkBookkeeping/<segments already stored>   time per chunk
//   BM_BookkeepingResidentMemory                    rss_kb after chunk 1, 360 and 720
//   BM_TinyModelChunk                               a 5-s chunk through the tiny test model,
//                                                   a lower bound for any real model
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/event_bus.h"
#include "base/logging.h"
#include "session/session_store.h"
#include "support/tiny_whisper.h"
#include "transcription/hallucination_filter.h"
#include "transcription/whisper_pipeline.h"

namespace {

namespace fs = std::filesystem;
using mirel::session::SessionStore;
using mirel::session::TranscriptSegment;

// Twelve seconds of speech is about 30 words.
const std::string kChunkText =
    "so the next thing on the agenda is the migration of the billing service which we expect to finish "
    "before the end of the quarter if nothing else comes up in the meantime";

struct Workspace {
  fs::path root = fs::temp_directory_path() / ("mirel-tsvc-bench-" + std::to_string(::getpid()));
  mirel::base::EventBus bus;
  std::unique_ptr<SessionStore> store;
  mirel::base::Uuid id;

  Workspace() {
    fs::create_directories(root);
    SessionStore::Dependencies d;
    const fs::path folder = root / "sessions";
    d.sessionsDirectory = [folder] { return std::optional<fs::path>(folder); };
    d.bus = &bus;
    store = std::make_unique<SessionStore>(std::move(d));
    id = store->createSession("bench", mirel::session::AudioSource::microphone).id;
    store->stopRecording(id);
  }
  ~Workspace() {
    store.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  TranscriptSegment segment(std::size_t k) const {
    return {mirel::base::Uuid::random(), std::chrono::system_clock::now(), k * 5.0, k * 5.0 + 5.0, kChunkText,
            std::nullopt, std::nullopt};
  }
  // One chunk's bookkeeping, as the job does it.
  void chunk(std::size_t k) {
    if (!mirel::transcription::HallucinationFilter::isHallucination(kChunkText)) store->appendSegment(id, segment(k));
  }
};

long residentKb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void BM_ChunkBookkeeping(benchmark::State& state) {
  mirel::base::setStderrLogLevel(mirel::base::LogLevel::error);
  Workspace w;
  const auto existing = static_cast<std::size_t>(state.range(0));
  std::vector<TranscriptSegment> base;
  for (std::size_t k = 0; k < existing; ++k) base.push_back(w.segment(k));
  for (auto _ : state) {
    state.PauseTiming();
    w.store->replaceSegments(w.id, base);
    state.ResumeTiming();
    w.chunk(existing);
  }
}
BENCHMARK(BM_ChunkBookkeeping)->Arg(0)->Arg(360)->Arg(719)->Unit(benchmark::kMillisecond);

void BM_BookkeepingResidentMemory(benchmark::State& state) {
  mirel::base::setStderrLogLevel(mirel::base::LogLevel::error);
  for (auto _ : state) {
    Workspace w;
    long at1 = 0, at360 = 0, at720 = 0;
    for (std::size_t k = 0; k < 720; ++k) {
      w.chunk(k);
      if (k == 0) at1 = residentKb();
      if (k == 359) at360 = residentKb();
      if (k == 719) at720 = residentKb();
    }
    state.counters["rss_kb_chunk1"] = static_cast<double>(at1);
    state.counters["rss_kb_chunk360"] = static_cast<double>(at360);
    state.counters["rss_kb_chunk720"] = static_cast<double>(at720);
  }
}
BENCHMARK(BM_BookkeepingResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TinyModelChunk(benchmark::State& state) {
  mirel::base::setStderrLogLevel(mirel::base::LogLevel::error);
  Workspace w;
  const fs::path folder = w.root / "tiny";
  mirel::test::writeTinyWhisper(folder);
  auto pipeline = mirel::transcription::loadWhisperPipeline(folder);
  std::vector<float> samples(80'000);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  for (auto& s : samples) s = noise(rng);
  mirel::whisper::DecodingOptions options;
  options.temperatureFallbackCount = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pipeline->transcribe(samples, options, {}));
}
BENCHMARK(BM_TinyModelChunk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
