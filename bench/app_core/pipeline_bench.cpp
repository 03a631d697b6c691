// The per-block recording pipeline over an hour of 1,600-sample blocks, with
// the silence gate on and an engine that answers at once: the main thread's
// share of a recording. The counter "realtime" is audio seconds per second
// of work; it should stay above 1,000.
//
// The crash journal: BM_JournalOnOverOff runs the same hour with the journal
// on and off and reports the ratio of the main thread's CPU time (on / off),
// which should stay near 1; BM_JournalWrites times the writer's own work for an
// hour of audio as a share of one core ("core_percent", below 1).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "app/core/app_delegate.h"
#include "app/core/machine_probe.h"
#include "base/manual_main_queue.h"
#include "common/settings_keys.h"
#include "session/recording_journal.h"
#include "session/session_store.h"
#include "support/temp_env.h"

namespace {

using namespace mirel;

class InstantEngine final : public transcription::TranscriptionEngine {
 public:
  InstantEngine() { becomeReady(); }
  void ensureModelLoaded(std::stop_token) override {}
  void unloadModel() override {}
  std::string transcribe(std::span<const float>) override { return "words"; }
  void setLanguage(const std::string&) override {}
  void setPartialResultCallback(PartialResultCallback) override {}
};

struct NoSessionCapture final : audio::AudioCaptureProvider {
  bool isCapturing() const override { return true; }
  void startCapture() override {}
  void stopCapture() override {}
  void prepare() override {}
};

// One delegate recording into a private data folder, as the application wires it.
struct Recorder {
  explicit Recorder(bool journal) {
    base::MainQueue::setShared(queue);
    common::registerDefaultSettings(settings);
    settings.setString(common::keys::audioSource, "microphone");
    settings.setBool(common::keys::silenceGateEnabled, true);
    settings.setBool(common::keys::saveSessionAudio, true);
    settings.setBool(common::keys::speakerDetectionEnabled, false);
    session::SessionStore::Dependencies storeDeps;
    storeDeps.bus = &bus;
    store = std::make_unique<session::SessionStore>(storeDeps);
    audio::AudioSourceManager::Dependencies sourceDeps;
    sourceDeps.store = &settings;
    sources = std::make_unique<audio::AudioSourceManager>(sourceDeps);
    transcription::ModelManager::Dependencies modelDeps;
    modelDeps.mainQueue = queue.get();
    modelDeps.eventBus = &bus;
    modelDeps.settings = &settings;
    models = std::make_unique<transcription::ModelManager>(modelDeps);

    app::AppDelegate::Dependencies deps;
    deps.mainQueue = queue.get();
    deps.bus = &bus;
    deps.settings = &settings;
    deps.sessionStore = store.get();
    deps.audioSourceManager = sources.get();
    deps.modelManager = models.get();
    deps.engineFactory = [](transcription::TranscriptionEngineType type, const std::optional<std::string>&) {
      return app::EngineBinding{std::make_shared<InstantEngine>(), type, {}, {}};
    };
    deps.gpuProbe = [] { return app::GpuProbeResult{}; };
    deps.makeMicrophoneCapture = [] { return std::make_shared<NoSessionCapture>(); };
    deps.printLine = [](const std::string&) {};
    deps.recordingJournal = journal;
    delegate = app::AppDelegate::create(deps);
  }
  ~Recorder() {
    delegate.reset();
    queue->runPending();
    base::MainQueue::setShared(nullptr);
  }

  // The hour's blocks through the main thread's pipeline.
  void recordHour() {
    delegate->startRecording();
    for (std::size_t i = 0; i < kBlocks; ++i) {
      delegate->processRecordingBuffer((i % 100) < 90 ? speech : silence);
      if (i % 500 == 0) queue->runPending();
    }
  }
  void stop() {
    delegate->stopRecordingAndFinalize();  // the hour is encoded off this thread
    while (delegate->chunkTasksInFlight() > 0) queue->runPending();
  }

  static constexpr std::size_t kBlocks = 36'000;  // one hour
  test::IsolatedHome home;
  std::shared_ptr<base::ManualMainQueue> queue = std::make_shared<base::ManualMainQueue>();
  base::SettingsStore settings{std::nullopt};
  base::EventBus bus;
  std::unique_ptr<session::SessionStore> store;
  std::unique_ptr<audio::AudioSourceManager> sources;
  std::unique_ptr<transcription::ModelManager> models;
  std::shared_ptr<app::AppDelegate> delegate;
  std::vector<float> speech = std::vector<float>(1600, 0.1f), silence = std::vector<float>(1600, 0.0f);
};

void BM_HourOfBlocks(benchmark::State& state) {
  Recorder recorder(true);
  for (auto _ : state) {
    recorder.recordHour();
    state.PauseTiming();
    recorder.stop();
    state.ResumeTiming();
  }
  state.counters["realtime"] = benchmark::Counter(3600.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HourOfBlocks)->Unit(benchmark::kMillisecond)->Iterations(2);

double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The main thread's own CPU time (a shared machine's load does not count),
// alternating runs so both sides see the same conditions.
void BM_JournalOnOverOff(benchmark::State& state) {
  double on = 0, off = 0;
  for (auto _ : state) {
    for (bool journal : {false, true}) {
      Recorder recorder(journal);
      const double start = threadCpuSeconds();
      recorder.recordHour();
      (journal ? on : off) += threadCpuSeconds() - start;
      recorder.stop();
    }
  }
  state.counters["on_ms_per_hour"] = 1000.0 * on / static_cast<double>(state.iterations());
  state.counters["off_ms_per_hour"] = 1000.0 * off / static_cast<double>(state.iterations());
  state.counters["ratio"] = on / off;
}
BENCHMARK(BM_JournalOnOverOff)->Unit(benchmark::kMillisecond)->Iterations(3);

// What the writer's queue spends on an hour of 1,600-sample blocks (plus a
// sync every 30 s, as the auto-save asks), in CPU time of the writing thread.
void BM_JournalWrites(benchmark::State& state) {
  test::TempDir folder;
  const std::vector<float> block(1600, 0.1f);
  double cpu = 0;
  for (auto _ : state) {
    const double start = threadCpuSeconds();
    session::RecordingJournal journal(folder.path() / "hour.recording");
    for (std::size_t i = 0; i < Recorder::kBlocks; ++i) {
      journal.append(block);
      if (i % 300 == 299) journal.sync();
    }
    cpu += threadCpuSeconds() - start;
    journal.remove();
  }
  state.counters["cpu_s_per_hour"] = cpu / static_cast<double>(state.iterations());
  state.counters["core_percent"] = 100.0 * cpu / static_cast<double>(state.iterations()) / 3600.0;
}
BENCHMARK(BM_JournalWrites)->Unit(benchmark::kMillisecond)->Iterations(3);

// Finding where a chunk is cut, once per five seconds of audio: the chunk's
// level and the last 2.5 s in 20 ms frames. "us_per_chunk" should stay under
// 100. Speech without a pause scans everything and cuts on the mark; speech
// with a pause (0.225 s) near the mark is the common case.
void BM_FindCut(benchmark::State& state) {
  const bool pause = state.range(0) != 0;
  std::vector<float> chunk(app::PendingAudio::kChunkSamples);
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    chunk[i] = static_cast<float>(0.1 * std::sin(2 * M_PI * 220.0 * t) * (1.2 + std::sin(2 * M_PI * 3.0 * t)));
  }
  if (pause) std::fill(chunk.begin() + 74'000, chunk.begin() + 77'600, 0.0f);
  std::size_t at = 0;
  for (auto _ : state) {
    const auto cut = app::PendingAudio::findCut(chunk);
    at += cut.at;
    benchmark::DoNotOptimize(at);
  }
  // Seconds over a millionth of the chunks: microseconds per chunk.
  state.counters["us_per_chunk"] = benchmark::Counter(1e-6 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FindCut)->Arg(0)->Arg(1)->ArgNames({"pause"});

// The launch's memory-bandwidth probe, run when no model was ever chosen
// and this machine has no figure kept yet: "probe_ms" should stay under 300.
void BM_ReadBandwidthProbe(benchmark::State& state) {
  double gbps = 0, seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    gbps = app::measureReadBandwidth();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["probe_ms"] = 1000.0 * seconds / static_cast<double>(state.iterations());
  state.counters["read_GBps"] = gbps;
  // Two reads of the default Voxtral model's bytes per 80 ms of speech.
  state.counters["voxtral_step_ms"] = 2.0 * app::AppDelegate::kDefaultVoxtralStepBytes / (gbps * 1e9) * 1000.0;
}
BENCHMARK(BM_ReadBandwidthProbe)->Unit(benchmark::kMillisecond)->Iterations(3);

// The launch's product-rate probe, run when no chat model was ever chosen:
// "probe_ms" together with the bandwidth probe's should stay well under a second.
void BM_SgemmRateProbe(benchmark::State& state) {
  double gflops = 0, seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    gflops = app::measureSgemmRate();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["probe_ms"] = 1000.0 * seconds / static_cast<double>(state.iterations());
  state.counters["sgemm_GFLOPs"] = gflops;
}
BENCHMARK(BM_SgemmRateProbe)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
