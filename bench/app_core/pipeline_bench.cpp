// The per-block recording pipeline over an hour of 1,600-sample blocks, with
// the silence gate on and an engine that answers at once: the main thread's
// share of a recording. The counter "realtime" is audio seconds per second
// of work; it should stay above 1,000.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "app/core/app_delegate.h"
#include "base/manual_main_queue.h"
#include "common/settings_keys.h"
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

void BM_HourOfBlocks(benchmark::State& state) {
  test::IsolatedHome home;
  auto queue = std::make_shared<base::ManualMainQueue>();
  base::MainQueue::setShared(queue);
  base::SettingsStore settings{std::nullopt};
  common::registerDefaultSettings(settings);
  settings.setString(common::keys::audioSource, "microphone");
  settings.setBool(common::keys::silenceGateEnabled, true);
  settings.setBool(common::keys::saveSessionAudio, true);
  settings.setBool(common::keys::speakerDetectionEnabled, false);
  base::EventBus bus;
  session::SessionStore::Dependencies storeDeps;
  storeDeps.bus = &bus;
  session::SessionStore store(storeDeps);
  audio::AudioSourceManager::Dependencies sourceDeps;
  sourceDeps.store = &settings;
  audio::AudioSourceManager sources(sourceDeps);
  transcription::ModelManager::Dependencies modelDeps;
  modelDeps.mainQueue = queue.get();
  modelDeps.eventBus = &bus;
  modelDeps.settings = &settings;
  transcription::ModelManager models(modelDeps);

  app::AppDelegate::Dependencies deps;
  deps.mainQueue = queue.get();
  deps.bus = &bus;
  deps.settings = &settings;
  deps.sessionStore = &store;
  deps.audioSourceManager = &sources;
  deps.modelManager = &models;
  deps.engineFactory = [](transcription::TranscriptionEngineType type, const std::optional<std::string>&) {
    return app::EngineBinding{std::make_shared<InstantEngine>(), type, {}, {}};
  };
  deps.gpuProbe = [] { return app::GpuProbeResult{}; };
  deps.makeMicrophoneCapture = [] { return std::make_shared<NoSessionCapture>(); };
  deps.printLine = [](const std::string&) {};
  auto delegate = app::AppDelegate::create(deps);

  constexpr std::size_t kBlocks = 36'000;  // one hour
  std::vector<float> speech(1600, 0.1f), silence(1600, 0.0f);
  for (auto _ : state) {
    delegate->startRecording();
    for (std::size_t i = 0; i < kBlocks; ++i) {
      delegate->processRecordingBuffer((i % 100) < 90 ? speech : silence);
      if (i % 500 == 0) queue->runPending();
    }
    state.PauseTiming();
    delegate->stopRecordingAndFinalize();  // the hour is encoded off this thread
    while (delegate->chunkTasksInFlight() > 0) queue->runPending();
    state.ResumeTiming();
  }
  state.counters["realtime"] = benchmark::Counter(3600.0 * state.iterations(), benchmark::Counter::kIsRate);
  delegate.reset();
  queue->runPending();
  base::MainQueue::setShared(nullptr);
}
BENCHMARK(BM_HourOfBlocks)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
