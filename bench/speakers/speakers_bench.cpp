// Speaker diarization on random-weight models of the published sizes (the
// generator's bench mode): a long recording offline (real-time factor and
// peak memory against the samples plus the models), one five-second live
// chunk, and speaker assignment of 2,000 against 5,000 segments. Then the
// offline pass on the real weights (pyannote segmentation-3.0 and CAM++,
// converted at build time) over the flite conversations at the default
// settings: real-time factor, CPU time per second of audio, speakers found
// and diarization error.
//
//   speakers_bench                                  # one hour offline
//   MIREL_BENCH_DIARIZE_SECONDS=600 speakers_bench  # a shorter recording
//   MIREL_BENCH_SPEAKER_THREADS=4 speakers_bench    # ONNX Runtime threads on the real weights (8)
//   speakers_bench --benchmark_filter=RealWeights   # the real weights only
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <random>
#include <set>

#include "base/event_bus.h"
#include "base/hashing.h"
#include "base/manual_main_queue.h"
#include "base/settings_store.h"
#include "real_voices.h"
#include "speaker_models.h"
#include "speakers/sherpa_toolkit.h"
#include "speakers/toolkit_diarization_service.h"
#include "support/temp_env.h"

namespace {

using namespace mirel;
namespace fs = std::filesystem;

double peakRssBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) * 1024.0;
}

struct Fixture {
  Fixture() {
    test::writeBenchModels(dir.path());
    speakers::SherpaToolkitOptions options;
    options.folder = dir.path();
    for (const char* name : {"segmentation.onnx", "embedding.onnx"}) {
      options.files.push_back({"bench/models", "0000000000000000000000000000000000000000", name,
                               base::sha256HexOfFile(dir.path() / name), 0, name});
      modelBytes += double(fs::file_size(dir.path() / name));
    }
    speakers::ToolkitDiarizationService::Dependencies deps;
    deps.toolkit = speakers::makeSherpaToolkit(options);
    deps.settings = &settings;
    deps.bus = &bus;
    deps.queue = &queue;
    deps.print = [](std::string_view) {};
    service = std::make_unique<speakers::ToolkitDiarizationService>(std::move(deps));
    service->prepareModels();
  }
  test::TempDir dir;
  base::SettingsStore settings{std::nullopt};
  base::EventBus bus;
  base::ManualMainQueue queue;
  std::unique_ptr<speakers::ToolkitDiarizationService> service;
  double modelBytes = 0;
};

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Two voices taking turns every few seconds, with pauses.
std::vector<float> conversation(double seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t turn = i / (16000 * 4);
    const bool pause = (i / 1600) % 25 == 0;
    const double f = turn % 2 ? 1500.0 : 300.0;
    out[i] = (pause ? 0.0f : 0.4f * float(std::sin(2 * M_PI * f * double(i) / 16000.0))) + noise(rng);
  }
  return out;
}

void BM_DiarizeRecording(benchmark::State& state) {
  auto& f = fixture();
  const char* env = std::getenv("MIREL_BENCH_DIARIZE_SECONDS");
  const double seconds = env ? std::atof(env) : 3600.0;
  const auto audio = conversation(seconds);
  const double samplesBytes = double(audio.size() * sizeof(float));
  std::size_t segments = 0;
  for (auto _ : state) {
    auto result = f.service->diarize(audio);
    segments = result.segments.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["audio_s"] = seconds;
  state.counters["segments"] = double(segments);
  // Seconds of work per second of audio.
  state.counters["rtf"] = benchmark::Counter(seconds * double(state.iterations()),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["peak_rss_MB"] = peakRssBytes() / 1e6;
  state.counters["bound_MB"] = (2 * samplesBytes + f.modelBytes) / 1e6;
}
BENCHMARK(BM_DiarizeRecording)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_RealtimeChunk(benchmark::State& state) {
  auto& f = fixture();
  f.service->prepareRealtimeSession();
  const auto chunk = conversation(5.0);
  double at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.service->diarizeRealtimeChunk(chunk, at));
    at += 5.0;
  }
  state.counters["share_of_chunk"] =
      benchmark::Counter(double(state.iterations()) * 5.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RealtimeChunk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AssignSpeakers(benchmark::State& state) {
  auto& f = fixture();
  std::vector<session::TranscriptSegment> transcript(2000);
  for (std::size_t i = 0; i < transcript.size(); ++i) {
    transcript[i].startTime = double(i) * 5.0;
    transcript[i].endTime = double(i) * 5.0 + 5.0;
    transcript[i].text = "a few words of transcript";
  }
  std::vector<session::SpeakerSegment> speakers(5000);
  for (std::size_t i = 0; i < speakers.size(); ++i) speakers[i] = {common::SpeakerId(i % 3), double(i) * 2.0, double(i) * 2.0 + 2.5};
  for (auto _ : state) benchmark::DoNotOptimize(f.service->assignSpeakers(transcript, speakers));
}
BENCHMARK(BM_AssignSpeakers)->Unit(benchmark::kMillisecond);

// The real weights through the service at the default settings (automatic count).
void BM_RealWeightsOffline(benchmark::State& state) {
  const char* name = state.range(0) == 2 ? "two_voices" : "three_voices";
  const char* env = std::getenv("MIREL_BENCH_SPEAKER_THREADS");
  const int threads = env ? std::atoi(env) : 8;
  speakers::SherpaToolkitOptions options;
  options.folder = test::realSpeakerModels();
  options.numThreads = threads;
  for (const char* file : {"segmentation.onnx", "embedding.onnx"}) {
    options.files.push_back({"bench/real", "0000000000000000000000000000000000000000", file,
                             base::sha256HexOfFile(*options.folder / file), 0, file});
  }
  base::SettingsStore settings{std::nullopt};
  base::EventBus bus;
  base::ManualMainQueue queue;
  speakers::ToolkitDiarizationService::Dependencies deps;
  deps.toolkit = speakers::makeSherpaToolkit(options);
  deps.settings = &settings;
  deps.bus = &bus;
  deps.queue = &queue;
  deps.print = [](std::string_view) {};
  speakers::ToolkitDiarizationService service(std::move(deps));
  service.prepareModels();
  const auto audio = test::readVoiceSamples(name);
  const auto turns = test::readTurns(name);
  const double seconds = double(audio.size()) / 16000.0;
  speakers::DiarizationResult result;
  const double cpuBefore = processCpuSeconds();
  for (auto _ : state) result = service.diarize(audio);
  const double cpu = processCpuSeconds() - cpuBefore;
  std::set<common::SpeakerId> found;
  for (const auto& s : result.segments) found.insert(s.speakerId);
  const auto score = test::scoreDiarization(turns, result.segments);
  state.counters["audio_s"] = seconds;
  state.counters["threads"] = threads;
  // CPU seconds of all threads per second of audio: on a loaded machine the
  // wall-clock factor says more about the neighbours than about the pass.
  state.counters["cpu_per_audio_s"] = cpu / (seconds * double(state.iterations()));
  state.counters["rtf"] = benchmark::Counter(seconds * double(state.iterations()),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["voices"] = double(state.range(0));
  state.counters["speakers_found"] = double(found.size());
  state.counters["DER_pct"] = 100 * score.errorRate;
  state.counters["missed_pct"] = 100 * score.missed / score.referenceSpeech;
  state.counters["false_alarm_pct"] = 100 * score.falseAlarm / score.referenceSpeech;
  state.counters["confusion_pct"] = 100 * score.confusion / score.referenceSpeech;
}
BENCHMARK(BM_RealWeightsOffline)->Arg(2)->Arg(3)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
