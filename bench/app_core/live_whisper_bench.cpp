// What a recording transcribed live by Whisper tiny.en costs: 60 s of espeak-ng
// speech through the recording pipeline (1,600-sample blocks, as the
// microphone delivers them, at the speed they are spoken), with the real
// tiny.en weights, from Record to the last chunk's text after Stop. Prints
// the process's CPU seconds per second of audio beside the same recording
// with an engine that answers at once (the pipeline's own share), and the
// word error rate of the stored transcript.
//
//   live_whisper_bench [--threads=N] [--runs=N] [--fast] [--steady]
//   --fast   feeds the blocks without waiting (chunks queue up; the idle
//            stretches between chunks, and what they cost, are gone)
//   --steady a passage of steady speech instead (no pause longer than
//            0.12 s, so every chunk is cut in speech); the WER of the same
//            model over the whole recording is printed beside it
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/core/app_delegate.h"
#include "base/manual_main_queue.h"
#include "common/settings_keys.h"
#include "ml/cpu/kernel_pool.h"
#include "session/session_store.h"
#include "speakers/background_post_processor.h"
#include "support/spoken_audio.h"
#include "support/temp_env.h"
#include "transcription/model_manager.h"
#include "transcription/whisper_service.h"
#include "whisper/pipeline.h"

namespace {

using namespace mirel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double loadAverage() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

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

// Sentences one after another with a short breath between them.
const char* const kSentences[] = {
    "Please send the meeting notes to everyone before lunch.",
    "We should finish the quarterly report by Friday afternoon.",
    "Turn left at the next corner and walk two blocks.",
    "Can you hear me clearly on this call?",
    "The quick brown fox jumps over the lazy dog.",
    "Our budget for the next quarter is still under review.",
    "I will share my screen so everyone can see the numbers.",
    "Let us move the design review to Thursday morning.",
    "The new build fixed the crash we saw last week.",
    "Remember to book the room for the planning session.",
};

struct Speech {
  std::vector<float> samples;
  std::string text;
};

Speech speech(double seconds) {
  Speech s;
  const std::vector<float> breath(test::kSpeechRate * 3 / 10, 0.0f);
  for (int i = 0; s.samples.size() < seconds * test::kSpeechRate; ++i) {
    const char* sentence = kSentences[i % std::size(kSentences)];
    const auto spoken = test::speak(sentence);
    const std::size_t room = static_cast<std::size_t>(seconds * test::kSpeechRate) - s.samples.size();
    if (spoken.size() > room) break;  // only whole sentences: the reference is what was said
    s.samples.insert(s.samples.end(), spoken.begin(), spoken.end());
    s.samples.insert(s.samples.end(), breath.begin(), breath.end());
    s.text += std::string(s.text.empty() ? "" : " ") + sentence;
  }
  s.samples.resize(static_cast<std::size_t>(seconds * test::kSpeechRate), 0.0f);
  return s;
}

// The meeting passage said without a pause: every run of quiet 20 ms frames
// longer than 0.12 s is cut down to that.
Speech steadySpeech() {
  Speech s;
  s.samples = test::withSilence(0.5, test::withPausesShortened(test::speak(test::kSteadyPassage), 6), 1.5);
  s.text = test::kSteadyPassage;
  return s;
}

struct Recorder {
  Recorder(bool whisper, bool silenceGate) {
    base::MainQueue::setShared(queue);
    common::registerDefaultSettings(settings);
    settings.setString(common::keys::audioSource, "microphone");
    settings.setBool(common::keys::saveSessionAudio, true);
    settings.setBool(common::keys::speakerDetectionEnabled, false);
    settings.setBool(common::keys::llmEnabled, false);
    settings.setString(common::keys::selectedLanguage, "en");
    settings.setBool(common::keys::silenceGateEnabled, silenceGate);
    // The converted tiny.en as the catalogue's "tiny", linked, not copied.
    const fs::path folder = home.dataHome() / "Mirel" / "models" / "mlx-community" / "whisper" / "tiny";
    fs::create_directories(folder);
    for (const char* name : {"config.json", "model.safetensors", "tokenizer.json"})
      fs::create_symlink(test::realTinyEnglishWhisper() / name, folder / name);
    settings.setString(common::keys::selectedModel, "tiny");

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
    deps.engineFactory = [this, whisper](transcription::TranscriptionEngineType type,
                                         const std::optional<std::string>&) {
      if (!whisper) return app::EngineBinding{std::make_shared<InstantEngine>(), type, {}, {}};
      transcription::WhisperService::Dependencies d;
      d.settings = &settings;
      d.mainQueue = queue.get();
      d.models = models.get();
      auto engine = std::make_shared<transcription::WhisperService>(std::nullopt, d);
      app::EngineBinding binding;
      binding.engine = engine;
      binding.type = transcription::TranscriptionEngineType::whisper;
      binding.applyVocabulary = [engine](const transcription::VocabularySettings& v) { engine->setVocabulary(v); };
      return binding;
    };
    deps.gpuProbe = [] { return app::GpuProbeResult{}; };
    deps.makeMicrophoneCapture = [] { return std::make_shared<NoSessionCapture>(); };
    deps.printLine = [](const std::string&) {};
    // As the application finishes a recording: the tail after the last chunk
    // is transcribed here.
    speakers::BackgroundPostProcessor::Dependencies post;
    post.mainQueue = queue.get();
    post.settings = &settings;
    post.bus = &bus;
    post.store = store.get();
    post.print = [](std::string_view) {};
    post.notify = [](const std::string&, const std::string&) {};
    processor = speakers::BackgroundPostProcessor::create(post);
    deps.postProcessor = processor;
    delegate = app::AppDelegate::create(deps);
    delegate->loadTranscriptionModel(std::make_shared<std::stop_source>());
    const auto until = Clock::now() + std::chrono::minutes(2);
    while (!delegate->transcriptionEngine() || !delegate->transcriptionEngine()->isReady()) {
      if (Clock::now() > until) {
        std::fprintf(stderr, "the model did not load\n");
        std::exit(1);
      }
      queue->runPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Recorder() {
    delegate.reset();
    queue->runPending();
    base::MainQueue::setShared(nullptr);
  }

  // Returns the stored transcript.
  std::string record(const std::vector<float>& samples, bool paced) {
    delegate->startRecording();
    const auto id = *delegate->transcriptState()->sessionId.get();
    constexpr std::size_t kBlock = 1600;
    const auto start = Clock::now();
    for (std::size_t at = 0, n = 0; at < samples.size(); at += kBlock, ++n) {
      const std::size_t end = std::min(samples.size(), at + kBlock);
      delegate->processRecordingBuffer(std::vector<float>(samples.begin() + at, samples.begin() + end));
      queue->runPending();
      if (paced) std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * (n + 1)));
    }
    delegate->stopRecordingAndFinalize();
    const auto until = Clock::now() + std::chrono::minutes(5);
    while (store->loadSession(id)->processingState != session::Session::ProcessingState::completed) {
      if (Clock::now() > until) {
        std::fprintf(stderr, "the recording was not finished in five minutes\n");
        std::exit(1);
      }
      queue->runPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string text;
    const auto session = store->loadSession(id);
    segments.clear();
    for (const auto& segment : session->segments) {
      text += segment.text + " ";
      char times[64];
      std::snprintf(times, sizeof times, "\n  [%6.2f %6.2f] ", segment.startTime, segment.endTime);
      segments += times + segment.text;
    }
    return text;
  }

  test::IsolatedHome home;
  std::shared_ptr<base::ManualMainQueue> queue = std::make_shared<base::ManualMainQueue>();
  base::SettingsStore settings{std::nullopt};
  base::EventBus bus;
  std::unique_ptr<session::SessionStore> store;
  std::unique_ptr<audio::AudioSourceManager> sources;
  std::unique_ptr<transcription::ModelManager> models;
  std::shared_ptr<speakers::BackgroundPostProcessor> processor;
  std::shared_ptr<app::AppDelegate> delegate;
  std::string segments;  // the last recording's, with their times
};

}  // namespace

int main(int argc, char** argv) {
  int threads = ml::cpu::physicalCores(), runs = 1;
  bool paced = true, steady = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--threads=", 0) == 0) {
      threads = std::max(1, std::atoi(a.c_str() + 10));
    } else if (a.rfind("--runs=", 0) == 0) {
      runs = std::max(1, std::atoi(a.c_str() + 7));
    } else if (a == "--fast") {
      paced = false;
    } else if (a == "--steady") {
      steady = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ml::cpu::setKernelThreads(threads);
  const Speech audio = steady ? steadySpeech() : speech(60.0);
  const double seconds = static_cast<double>(audio.samples.size()) / test::kSpeechRate;
  const auto reference = test::normalisedWords(audio.text);
  std::printf("%.0f s of %s speech, %zu words, %d threads, %s\n", seconds, steady ? "steady" : "paused",
              reference.size(), threads, paced ? "fed as spoken" : "fed at once");
  {
    // The same model with the application's options over the whole recording.
    auto pipeline = whisper::Pipeline::load(test::realTinyEnglishWhisper());
    std::string whole;
    for (const auto& r : pipeline->transcribe(audio.samples, transcription::WhisperService::decodingOptions("en"), {}))
      whole += r.text + " ";
    std::printf("whole file: WER %.3f\n", static_cast<double>(test::wordEdits(reference, test::normalisedWords(whole))) /
                                             static_cast<double>(reference.size()));
  }
  for (bool whisper : {false, true}) {
    Recorder recorder(whisper, !steady);  // as the steady-speech binary test records
    for (int run = 0; run < runs; ++run) {
      const auto start = Clock::now();
      const double cpu = processCpuSeconds();
      const std::string text = recorder.record(audio.samples, paced);
      const double used = processCpuSeconds() - cpu;
      const double wall = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf("%-13s run %d: %.3f CPU-s per audio second (%.1f CPU-s, %.1f s wall, load %.1f)", 
                  whisper ? "whisper tiny" : "model none", run + 1, used / seconds, used, wall, loadAverage());
      if (whisper) {
        const double wer = static_cast<double>(test::wordEdits(reference, test::normalisedWords(text))) /
                           static_cast<double>(reference.size());
        std::printf(", WER %.3f", wer);
        if (run == 0) std::printf("%s", recorder.segments.c_str());
      }
      std::printf("\n");
    }
  }
  return 0;
}
