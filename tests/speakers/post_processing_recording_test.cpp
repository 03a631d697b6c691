// Recordings through the private PulseAudio daemon finished by the real
// post-processor: Whisper tiny.en transcribes a spoken tail (random weights
// may well answer nothing), sherpa-onnx on the tone models finds the speakers. A held run keeps re-transcription and a
// model change waiting; quitting during a run leaves the session at rest.
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "../app_core/app_core_fakes.h"
#include "base/hashing.h"
#include "common/settings_keys.h"
#include "post_processor_fixture.h"
#include "speaker_models.h"
#include "speakers/background_post_processor.h"
#include "speakers/sherpa_toolkit.h"
#include "speakers/toolkit_diarization_service.h"
#include "support/pipe_source.h"
#include "support/spoken_audio.h"
#include "transcription/transcription_service.h"
#include "transcription/whisper_service.h"

namespace mirel::app::test {
namespace {

namespace fs = std::filesystem;
namespace keys = common::keys;
using mirel::test::kToneA;
using mirel::test::kToneB;
// Counts who waits, unlike the core fakes' latch.
using HoldLatch = speakers::test::Latch;
using State = session::Session::ProcessingState;

// The real service, with offline passes that wait at a latch when one is set.
class HeldDiarization final : public speakers::SpeakerDiarizationService {
 public:
  // Everything but diarize() goes straight to the inner service, so live chunks keep flowing while
  // an offline pass is held.
  explicit HeldDiarization(std::shared_ptr<speakers::SpeakerDiarizationService> inner) : inner_(std::move(inner)) {}
  State state() const override { return inner_->state(); }
  void prepareModels() override { inner_->prepareModels(); }
  void prepareRealtimeSession() override { inner_->prepareRealtimeSession(); }
  std::optional<common::SpeakerId> diarizeRealtimeChunk(std::span<const float> chunk, double start) override {
    return inner_->diarizeRealtimeChunk(chunk, start);
  }
  speakers::DiarizationResult diarize(std::span<const float> samples) override {
    // The latch is copied under the mutex and waited on after the mutex is released. Waiting with
    // it locked would block hold() for as long as the pass is held, and the copy keeps the latch
    // alive if the test sets another one.
    std::shared_ptr<HoldLatch> held;
    {
      std::lock_guard lock(mutex_);
      held = latch;
    }
    if (held) held->pass();
    return inner_->diarize(samples);
  }
  // Takes effect for passes that start later; a pass that is already waiting stays at the latch it
  // copied. Part 3 of the test relies on this to put a fresh, closed latch in place of the opened
  // one.
  void hold(std::shared_ptr<HoldLatch> l) {
    std::lock_guard lock(mutex_);
    latch = std::move(l);
  }

 private:
  std::shared_ptr<speakers::SpeakerDiarizationService> inner_;
  std::mutex mutex_;
  std::shared_ptr<HoldLatch> latch;
};

class PostProcessingRecordingTest : public AppCoreTest {
 protected:
  void SetUp() override {
    if (!mirel::test::PipeSource::daemonPresent()) {
      GTEST_SKIP() << "no PulseAudio fixture (scripts/ci/start-fixtures starts one)";
    }
    // Built here and not as a plain member, so that nothing connects to PulseAudio before the
    // daemon is known to be there.
    microphone.emplace();
    ASSERT_TRUE(microphone->loaded()) << microphone->error();
  }
  void TearDown() override {
    // A failed ASSERT can leave the test while a worker still waits at the latch. Opening it lets
    // that worker finish during teardown; on a latch that is already open this changes nothing.
    if (latch) latch->open();
  }

  std::shared_ptr<speakers::ToolkitDiarizationService> toneDiarization() {
    // The models have to be on disk first, because the file list below takes its checksums from
    // them. That way the checksums match whatever the generator wrote, with no constants to keep
    // in step.
    mirel::test::writeToneModels(speakerModels.path());
    speakers::SherpaToolkitOptions options;
    options.folder = speakerModels.path();
    // A loopback address, so a lookup of the model files cannot leave the machine.
    options.hub.endpoint = "http://127.0.0.1:9";
    options.numThreads = 2;
    for (const char* name : {"segmentation.onnx", "embedding.onnx"}) {
      options.files.push_back({"test/models", "0000000000000000000000000000000000000000", name,
                               base::sha256HexOfFile(speakerModels.path() / name), 0, name});
    }
    speakers::ToolkitDiarizationService::Dependencies d;
    d.toolkit = speakers::makeSherpaToolkit(options);
    d.settings = &settings;
    d.bus = &bus;
    d.queue = queue.get();
    d.print = [](std::string_view) {};
    return std::make_shared<speakers::ToolkitDiarizationService>(std::move(d));
  }

  // Plays `audio` into the microphone and stops once all of it was heard.
  base::Uuid record(const std::vector<float>& audio) {
    // Needs a delegate whose engine is ready. On failure the returned id is a default one that
    // belongs to no recording, and the test is already marked as failed.
    delegate->startRecording();
    if (delegate->recordingState() != AppDelegate::RecordingState::recording) {
      // Nobody would read the pipe: writing would block for ever.
      ADD_FAILURE() << "not recording: " << (printed.empty() ? "" : printed.back());
      return {};
    }
    // Read while the recording is still running, so the id is in hand before stopping can change
    // the transcript state.
    const auto id = *delegate->transcriptState()->sessionId.get();
    // Writing needs its own thread: a full pipe blocks the writer, while this thread has to keep
    // running the main queue for the recording to move on.
    std::thread writer([&] { EXPECT_TRUE(microphone->write(audio)); });
    // Samples at 16 kHz to seconds: the first recording has 200,000 samples, so the wait ends at
    // position 12.5. Stopping earlier would cut off the end of the audio.
    const double length = double(audio.size()) / 16000.0;
    const bool heard = waitLong([&] { return delegate->recordingPosition() >= length; });
    writer.join();
    EXPECT_TRUE(heard);
    delegate->stopRecordingAndFinalize();
    return id;
  }
  State stateOf(const base::Uuid& id) { return store->loadSession(id)->processingState; }
  // The main queue runs until `done` holds; the real models on a busy
  // machine get two minutes.
  bool waitLong(const std::function<bool()>& done) {
    // Runs the queue on the calling thread and returns false at the deadline without recording a
    // failure, so callers must check the result. The queue runs before each check, which lets work
    // that is already posted satisfy the condition.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
      queue->runPending();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  std::optional<mirel::test::PipeSource> microphone;
  mirel::test::TempDir speakerModels;
  std::shared_ptr<HoldLatch> latch;
};

// The three parts share one delegate, one processor and one log capture, and each depends on the
// state the one before leaves behind. Log counts therefore search for text that contains the
// session's own id.
TEST_F(PostProcessingRecordingTest, AStoppedRecordingIsFinishedAndAHeldRunKeepsOthersWaiting) {
  const fs::path folder = home.dataHome() / "Mirel" / "models" / "mlx-community" / "whisper" / "tiny";
  fs::create_directories(folder);
  for (const char* name : {"config.json", "model.safetensors", "tokenizer.json"}) {
    // Links instead of copies put the real weights under the private home, in the folder of the
    // model that is selected below as "tiny".
    fs::create_symlink(mirel::test::realTinyEnglishWhisper() / name, folder / name);
  }
  settings.setString(keys::selectedModel, "tiny");
  settings.setBool(keys::hallucinationFilterEnabled, false);
  settings.setBool(keys::speakerDetectionEnabled, true);
  settings.setBool(keys::llmEnabled, false);

  auto service = toneDiarization();
  service->prepareModels();
  // The same wrapper goes to both the delegate and the post-processor, so live and offline
  // diarization share one service and a latch set here reaches the run.
  auto diarization = std::make_shared<HeldDiarization>(service);
  // Keeps each engine the factory makes, so that part 2 can watch the very one the held run uses.
  std::vector<std::shared_ptr<transcription::WhisperService>> whispers;
  realEngines = [&](transcription::TranscriptionEngineType, const std::optional<std::string>&) {
    transcription::WhisperService::Dependencies d;
    d.settings = &settings;
    d.mainQueue = queue.get();
    d.models = models.get();
    auto whisper = std::make_shared<transcription::WhisperService>(std::nullopt, d);
    whispers.push_back(whisper);
    EngineBinding binding;
    binding.engine = whisper;
    binding.type = transcription::TranscriptionEngineType::whisper;
    // Captures the engine by value, so the binding's callback shares ownership and cannot outlive
    // it.
    binding.applyVocabulary = [whisper](const transcription::VocabularySettings& v) { whisper->setVocabulary(v); };
    return binding;
  };
  realCapture = true;
  std::mutex printMutex;
  std::vector<std::string> printedLines;
  speakers::BackgroundPostProcessor::Dependencies post;
  post.mainQueue = queue.get();
  post.settings = &settings;
  post.bus = &bus;
  post.store = store.get();
  post.diarization = diarization;
  post.print = [&](std::string_view line) {
    std::lock_guard lock(printMutex);
    printedLines.emplace_back(line);
  };
  // The test keeps its own reference after handing the processor to the delegate, because it asks
  // for isProcessing() and whenIdle() directly, even after the delegate has been told to quit.
  auto processor = speakers::BackgroundPostProcessor::create(post);
  auto deps = fakeDependencies();
  deps.speakerDiarizationService = diarization;
  deps.postProcessor = processor;
  delegate = AppDelegate::create(std::move(deps));
  delegate->loadTranscriptionModel(std::make_shared<std::stop_source>());
  ASSERT_TRUE(waitLong([&] { return delegate->transcriptionEngine()->isReady(); }));
  base::LogCapture logs;

  // 1. Through to the end: two tones of five seconds, then 2.5 s of speech
  // over the first tone that no live chunk takes.
  auto audio = mirel::test::tones({kToneA, kToneB}, 5.0);
  auto speech = mirel::test::speak("Send the notes today.");
  // 40,000 samples are 2.5 s, the length of the tone below. Padding or cutting to that size keeps
  // speech[i] in range in the mixing loop.
  speech.resize(40'000, 0.0f);
  // The peak is taken after the cut, so the loudest sample that is mixed in becomes 0.4 whatever
  // level the synthesised voice has.
  float peak = 0;
  for (float v : speech) peak = std::max(peak, std::abs(v));
  auto tail = mirel::test::tone(kToneA, 2.5, 0.3f);
  for (std::size_t i = 0; i < tail.size(); ++i) tail[i] += 0.4f * speech[i] / peak;
  audio.insert(audio.end(), tail.begin(), tail.end());
  const auto first = record(audio);
  ASSERT_TRUE(waitLong([&] { return stateOf(first) == State::completed; }));
  const std::string idText = first.toString();
  // Exactly one line for each status shows that the run went through both stages and repeated
  // neither.
  EXPECT_EQ(logs.count("Updated processing state for session " + idText + ": processing, status: Finalizing..."), 1u);
  EXPECT_EQ(logs.count("Updated processing state for session " + idText + ": processing, status: Speaker Detection..."),
            1u);
  EXPECT_EQ(logs.count("Post-processing complete for session: " + idText), 1u);
  auto finished = *store->loadSession(first);
  ASSERT_FALSE(finished.segments.empty());
  const auto& last = finished.segments.back();
  // The two tones of 5 s end at 10.0, which is where the tail has to start on the session's clock
  // and not at zero.
  EXPECT_DOUBLE_EQ(last.startTime, 10.0) << "the tail segment";
  EXPECT_NEAR(last.endTime, 12.5, 0.2);
  // Spoken over a tone: tiny.en hears most of it ("Send the notes today.").
  EXPECT_FALSE(last.text.empty());
  std::cout << "tail: " << last.text << std::endl;
  // The tail must have a speaker too, although no live chunk covered it; that can only come from
  // the offline pass.
  for (const auto& segment : finished.segments) EXPECT_TRUE(segment.speakerId) << segment.startTime;
  ASSERT_TRUE(finished.speakerSegments);
  EXPECT_FALSE(finished.speakerSegments->empty());
  EXPECT_FALSE(processor->isProcessing(first));

  // 2. Held in the offline pass: re-transcription is refused, a model change waits.
  latch = std::make_shared<HoldLatch>();
  diarization->hold(latch);
  const auto second = record(mirel::test::tones({kToneB, kToneA}, 3.0));
  // The latch counts a caller before it blocks, so a count of 1 means the run is inside diarize()
  // and will stay there. Checking sooner would race with the worker.
  ASSERT_TRUE(waitLong([&] { return latch->arrived() == 1; }));
  EXPECT_TRUE(processor->isProcessing(second));
  EXPECT_EQ(stateOf(second), State::processing);

  transcription::TranscriptionService::Dependencies retranscription;
  retranscription.mainQueue = queue.get();
  retranscription.settings = &settings;
  retranscription.eventBus = &bus;
  retranscription.store = store.get();
  retranscription.models = models.get();
  // This callback is the service's link to the processor, and through it the running job makes
  // retranscribe() refuse.
  retranscription.isPostProcessing = [&](const base::Uuid& id) { return processor->isProcessing(id); };
  transcription::TranscriptionService retranscriber(retranscription);
  retranscriber.retranscribe(second, "tiny");
  // The queue is not run in between, so the refusal has to happen within the call itself.
  EXPECT_FALSE(retranscriber.isTranscribing());
  EXPECT_EQ(logs.count("Session " + second.toString() + " is being post-processed, not re-transcribing"), 1u);

  const auto engineBefore = whispers.back();
  // The generation tells an engine that was never touched from one that was unloaded and quickly
  // loaded again; isReady() alone would be true for both.
  const auto generationBefore = engineBefore->loadGeneration();
  ASSERT_TRUE(engineBefore->isReady());
  delegate->handleModelChange();
  // Runs what the model change posted. Without it the checks below would pass simply because
  // nothing had happened yet.
  drain();
  EXPECT_TRUE(engineBefore->isReady()) << "unloaded while the run still used it";
  EXPECT_EQ(engineBefore->loadGeneration(), generationBefore);
  latch->open();
  ASSERT_TRUE(waitLong([&] { return stateOf(second) == State::completed; }));
  // Then the engine is unloaded and loaded again.
  bool sawUnloaded = false;
  // The engine is still ready when the session completes, so waiting for ready alone could end
  // before the unload. sawUnloaded remembers that a poll found it not ready, and only then does
  // ready count as loaded again.
  ASSERT_TRUE(waitLong([&] {
    const bool ready = delegate->transcriptionEngine()->isReady();
    sawUnloaded = sawUnloaded || !ready;
    return sawUnloaded && ready && !delegate->isModelLoadInProgress();
  }));

  // 3. Quitting while a run is held leaves the session at rest.
  latch = std::make_shared<HoldLatch>();
  diarization->hold(latch);
  const auto third = record(mirel::test::tones({kToneA, kToneB}, 3.0));
  ASSERT_TRUE(waitLong([&] { return latch->arrived() == 1; }));
  // Called while the worker is still at the latch, so the run has to be given up without waiting
  // for it.
  delegate->applicationWillTerminate();
  EXPECT_FALSE(processor->isProcessing(third));
  latch->open();
  bool idle = false;
  // The worker is let go only after the quit, and the session is read once it has ended. This
  // proves that its late result does not overwrite the state with completed.
  processor->whenIdle([&] { idle = true; });
  ASSERT_TRUE(waitLong([&] { return idle; }));
  const auto quit = *store->loadSession(third);
  EXPECT_EQ(quit.processingState, State::none);
  EXPECT_FALSE(quit.processingStatus);
  EXPECT_EQ(logs.count("Post-processing cancelled for session: " + third.toString()), 1u);
}

}  // namespace
}  // namespace mirel::app::test
