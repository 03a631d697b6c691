// The composition root: one engine factory serves recording and
// re-transcription, and re-transcription honours the post-processor.
#include <gtest/gtest.h>

#include <fstream>

#include "app/core/app_services.h"
#include "app/core/null_services.h"
#include "app_core_fakes.h"
#include "audio/audio_utils.h"
#include "base/logging.h"
#include "common/settings_keys.h"
#include "llm/llm_service.h"
#include "speakers/toolkit_diarization_service.h"
#include "support_http/loopback_http_server.h"
#include "transcription/embedding_gemma/embedding_gemma_service.h"

namespace mirel::app::test {
namespace {

using transcription::TranscriptionEngineType;

// Builds an AppServices root over the fixture's fakes, creates an AppDelegate from the
// dependencies the root lends, and drives both through whole flows. A test sets its flags,
// settings and engine script first, then calls buildFromRoot(), then records through the delegate
// or re-transcribes a stored session through the root. Results are read back from the session
// store, the lists of requested engines, the captured log and a loopback chat server. Sharing is
// checked by comparing pointers from the root with those in the delegate's dependencies. One test
// needs no root and asks the default engine factory directly.
class CompositionRootTest : public AppCoreTest {
 protected:
  // The root over the fixture's fakes, and the delegate built from what it
  // lends plus the fixture's windows, as the shell does.
  void buildFromRoot() {
    // One set of fakes supplies both halves: its engine factory goes into the root, and its
    // windows, clock and microphone go straight to the delegate further down. The delegate thus
    // gets its engine factory only through the root, which is what the engine-count checks rely
    // on.
    auto fakes = fakeDependencies();
    AppServices::Options options;
    options.mainQueue = queue.get();
    options.bus = &bus;
    options.settings = &settings;
    options.sessionStore = store.get();
    options.audioSourceManager = sources.get();
    options.modelManager = models.get();
    options.engineFactory = fakes.engineFactory;
    // Left unset when the flag is on, so that the root builds its own diarization service. The
    // post-processor on the next line follows the same pattern with its own flag.
    if (!realDiarization) options.speakerDiarization = diarization;
    if (!rootPostProcessor) options.postProcessor = postProcessor;
    options.llmServerManager = server;
    options.screenRecordingManager = screenRecorder;
    options.notificationService = notifications;
    options.alertPresenter = alerts;
    root = std::make_unique<AppServices>(std::move(options));

    // Starts from what the root lends and overwrites only the shell's parts. The services stay as
    // the root gave them; replacing one here would make the sharing tests compare the wrong
    // objects.
    auto deps = root->delegateDependencies();
    deps.gpuProbe = fakes.gpuProbe;
    deps.systemName = fakes.systemName;
    deps.registerDefaults = fakes.registerDefaults;
    deps.makeMicrophoneCapture = fakes.makeMicrophoneCapture;
    deps.microphoneAuthorization = fakes.microphoneAuthorization;
    deps.transcriptState = fakes.transcriptState;
    deps.statusItem = fakes.statusItem;
    deps.popover = fakes.popover;
    deps.overlayWindow = fakes.overlayWindow;
    deps.downloadOverlay = fakes.downloadOverlay;
    deps.hotkeyManager = fakes.hotkeyManager;
    deps.updaterController = fakes.updaterController;
    deps.now = fakes.now;
    deps.printLine = fakes.printLine;
    delegate = AppDelegate::create(std::move(deps));
  }

  // Set before buildFromRoot(): the root builds its own post-processor.
  bool rootPostProcessor = false;

  // A stored, finished session with one second of audio beside it.
  base::Uuid storedSessionWithAudio() {
    // The session returned here predates the audio. It serves only for its id; the copy that is
    // changed and saved below is loaded again after attachAudio().
    auto session = store->createSession(std::string("Stored"), session::AudioSource::microphone);
    const auto wav = home.dataHome() / "stored.wav";
    // 16,000 samples make the one second at 16 kHz. The stream is a temporary, so it is flushed
    // and closed at the end of this statement, before the path is attached to the session.
    std::ofstream(wav, std::ios::binary) << audio::AudioUtils::createWAVData(std::vector<float>(16'000, 0.1f));
    store->attachAudio(session.id, wav.string());
    // Loading again keeps the save below from writing back a session without its audio. The result
    // is dereferenced unchecked because the session was created just above.
    auto finished = *store->loadSession(session.id);
    finished.isRecording = false;
    store->saveSession(finished);
    return session.id;
  }

  // Waits until the service has no active task. A refused request leaves no active task either, so
  // a return from here does not prove that anything ran; callers also check the engine count or
  // the stored session.
  void retranscribeAndWait(const base::Uuid& id) {
    auto& service = root->transcriptionService();
    service.retranscribe(id, "small");
    pump([&] { return service.activeTask() == nullptr; });
  }

  // Belongs to the derived fixture, so it is destroyed before the base fixture's queue, store and
  // settings, to which it was given plain pointers.
  std::unique_ptr<AppServices> root;
  // Read once, in buildFromRoot(); setting it later has no effect.
  bool realDiarization = false;
};

// The two paths are told apart by the model argument that reaches the shared factory: a live
// recording passes none, although "small" is the selected model, while re-transcription passes the
// model it was asked for.
TEST_F(CompositionRootTest, RecordingAndRetranscriptionUseTheOneEngineFactory) {
  settings.setString(common::keys::selectedModel, "small");
  buildFromRoot();
  startRecordingReady();
  delegate->stopRecordingAndFinalize();
  settle();
  // A recording may ask for more than one engine, so the count is taken as a baseline and not
  // fixed at one.
  const std::size_t live = engineModels.size();
  ASSERT_GE(live, 1u);
  // The message dereferences the optional, which is fine because it is evaluated only when the
  // expectation fails, that is, when a value is present.
  for (const auto& model : engineModels) EXPECT_FALSE(model.has_value()) << *model;

  const auto id = storedSessionWithAudio();
  retranscribeAndWait(id);
  // Exactly one more entry in the same list shows that re-transcription went through the same
  // factory and did not reuse the recording's engine.
  ASSERT_EQ(engineModels.size(), live + 1);
  EXPECT_EQ(engineTypes.back(), TranscriptionEngineType::whisper);
  EXPECT_EQ(engineModels.back(), std::optional<std::string>("small"));
  EXPECT_EQ(store->loadSession(id)->processingState, session::Session::ProcessingState::completed);
}

// The refusal has to leave no trace: one log line, no new engine, no active task and an unchanged
// processing state. The second half repeats the request to show that the refusal depends on the
// busy flag and does not stick to the session.
TEST_F(CompositionRootTest, RetranscriptionIsRefusedWhileThePostProcessorWorksOnTheSession) {
  buildFromRoot();
  const auto id = storedSessionWithAudio();
  postProcessor->running[id] = true;  // the post-processor reports the session busy
  base::LogCapture capture;
  const std::size_t before = engineModels.size();
  root->transcriptionService().retranscribe(id, "small");
  // Runs whatever was queued before the checks, so that a task started by mistake would have its
  // chance to show up in the engine count.
  drain();
  EXPECT_EQ(capture.count("Session " + id.toString() + " is being post-processed, not re-transcribing"), 1u);
  EXPECT_EQ(engineModels.size(), before);
  EXPECT_EQ(root->transcriptionService().activeTask(), nullptr);
  EXPECT_EQ(store->loadSession(id)->processingState, session::Session::ProcessingState::none);

  // Once it is done the same request goes through.
  postProcessor->running.erase(id);
  retranscribeAndWait(id);
  EXPECT_EQ(engineModels.size(), before + 1);
}

// Runs the real language model service against a local HTTP server, so the test covers the path
// from the settings through the request and the parsed reply to the stored session.
TEST_F(CompositionRootTest, RetranscriptionAsksTheLanguageModelThroughTheRootsService) {
  // The user's own chat server answers the combined request.
  mirel::test::LoopbackHttpServer chat;
  chat.route("GET", "/v1/models", [](const mirel::test::HttpRequest&, mirel::test::HttpResponder& out) {
    out.send(200, R"({"data": []})");
  });
  chat.route("POST", "/v1/chat/completions", [](const mirel::test::HttpRequest&, mirel::test::HttpResponder& out) {
    // The two raw literals join into one JSON document. The content field is itself a JSON text,
    // with its quotes escaped, so the reply is parsed twice: once as a chat completion and once
    // for title, summary and tags.
    out.send(200, R"({"choices": [{"message": {"role": "assistant", "content":)"
                  R"( "{\"title\": \"Budget Review\", \"summary\": \"- Budget approved\", \"tags\": [\"Budget\"]}"}}]})",
             {{"Content-Type", "application/json"}});
  });
  settings.setBool(common::keys::llmEnabled, true);
  // Sixty words in one second of audio would count as a hallucination.
  settings.setBool(common::keys::hallucinationFilterEnabled, false);
  // The provider, the server's URL and the model name are stored before buildFromRoot(), so the
  // root finds them already in place when it builds its service.
  settings.setString(common::keys::llmProvider, "external");
  settings.setString(common::keys::externalLLMURL, chat.url());
  settings.setString(common::keys::externalLLMModel, "m1");
  std::string words;
  // Gives "budget0 budget1 ... budget59"; the first word has no leading space, so the text can
  // later be compared or searched exactly.
  for (int i = 0; i < 60; ++i) words += (i ? " budget" : "budget") + std::to_string(i);
  // Captures words by reference, so the string must outlive the engine's creation, which happens
  // during the re-transcription below.
  configureEngine = [&](FakeEngine& engine, TranscriptionEngineType) { engine.scriptText(words); };
  buildFromRoot();
  ASSERT_NE(root->llmService(), nullptr);

  const auto id = storedSessionWithAudio();
  retranscribeAndWait(id);
  const auto session = store->loadSession(id);
  EXPECT_EQ(session->name, "Budget Review");
  EXPECT_EQ(session->summary, std::optional<std::string>("- Budget approved"));
  // The server answers with the tag "Budget"; it is stored in lower case.
  EXPECT_EQ(session->tags, (std::set<std::string>{"budget"}));
  const auto requests = chat.requestLog();
  // The size is asserted before the second entry is read. The last check looks for the first two
  // transcript words in the body, which shows that the engine's text reached the model.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/v1/chat/completions");
  EXPECT_NE(requests[1].body.find("budget0 budget1"), std::string::npos);
}

// Follows a live recording to its finished session with the root's own post-processor in place of
// the fake.
TEST_F(CompositionRootTest, AStoppedRecordingIsFinishedByTheRootsPostProcessorAndLanguageModel) {
  mirel::test::LoopbackHttpServer chat;
  chat.route("GET", "/v1/models", [](const mirel::test::HttpRequest&, mirel::test::HttpResponder& out) {
    out.send(200, R"({"data": []})");
  });
  chat.route("POST", "/v1/chat/completions", [](const mirel::test::HttpRequest&, mirel::test::HttpResponder& out) {
    out.send(200, R"({"choices": [{"message": {"role": "assistant", "content":)"
                  R"( "{\"title\": \"Budget Review\", \"summary\": \"- Budget approved\", \"tags\": [\"Budget\"]}"}}]})",
             {{"Content-Type", "application/json"}});
  });
  settings.setBool(common::keys::llmEnabled, true);
  settings.setBool(common::keys::hallucinationFilterEnabled, false);
  settings.setString(common::keys::llmProvider, "external");
  settings.setString(common::keys::externalLLMURL, chat.url());
  settings.setString(common::keys::externalLLMModel, "m1");
  std::string words;
  for (int i = 0; i < 60; ++i) words += (i ? " budget" : "budget") + std::to_string(i);
  rootPostProcessor = true;
  buildFromRoot();
  ASSERT_EQ(root->postProcessor(), root->delegateDependencies().postProcessor);
  startRecordingReady();
  // The id is copied while the recording runs, since the rest of the test needs it after the stop.
  const auto id = *delegate->transcriptState()->sessionId.get();
  engine()->scriptText(words);
  // Twenty blocks in 2 s are 0.1 s each, which gives the segment's end time of 2.0 checked below.
  for (int i = 0; i < 20; ++i) deliver(block(0.2f));  // 2 s: all of it is the tail
  // Set up before the stop, so that it catches both the refusal and the completion line.
  base::LogCapture capture;
  delegate->stopRecordingAndFinalize();
  // Checked without pumping the queue: the session must already count as busy when the stop
  // returns. Otherwise a re-transcription could slip in between the stop and the start of
  // post-processing.
  EXPECT_TRUE(root->postProcessor()->isProcessing(id));
  // Re-transcription reads the same post-processor while it runs.
  root->transcriptionService().retranscribe(id, "small");
  EXPECT_EQ(capture.count("Session " + id.toString() + " is being post-processed, not re-transcribing"), 1u);
  // The stored state is the signal that the work is done; the name, tags and segments are read
  // only afterwards.
  pump([&] { return store->loadSession(id)->processingState == session::Session::ProcessingState::completed; });

  const auto session = store->loadSession(id);
  ASSERT_EQ(session->segments.size(), 1u);
  EXPECT_EQ(session->segments[0].text, words);
  EXPECT_DOUBLE_EQ(session->segments[0].startTime, 0.0);
  EXPECT_DOUBLE_EQ(session->segments[0].endTime, 2.0);
  EXPECT_EQ(session->name, "Budget Review");
  EXPECT_EQ(session->tags, (std::set<std::string>{"budget"}));
  EXPECT_FALSE(root->postProcessor()->isProcessing(id));
  EXPECT_EQ(capture.count("Post-processing complete for session: " + id.toString()), 1u);
}

TEST_F(CompositionRootTest, LendsOneInstanceOfEachServiceToTheDelegate) {
  buildFromRoot();
  const auto deps = root->delegateDependencies();
  EXPECT_EQ(deps.llmServerManager, root->llmServerManager());
  EXPECT_EQ(deps.speakerDiarizationService, root->speakerDiarization());
  EXPECT_EQ(deps.postProcessor, root->postProcessor());
  EXPECT_EQ(deps.notificationService, root->notificationService());
  EXPECT_EQ(deps.sessionStore, &root->sessionStore());
  // The manager is lent as a function, so it is called twice to show that it hands out one shared
  // instance and does not make a new one per call.
  EXPECT_EQ(deps.screenRecordingManager(), deps.screenRecordingManager());
  EXPECT_EQ(deps.screenRecordingManager(), std::shared_ptr<screen::ScreenRecordingManager>(screenRecorder));
}

// The factory the root uses by default builds the real EmbeddingGemma engine;
// here it names the missing Core ML runtime when asked to load.
TEST(DefaultEngineFactoryTest, EmbeddingGemmaGetsItsEngineWhichNamesTheMissingRuntime) {
  auto binding = defaultEngineFactory()(TranscriptionEngineType::embeddingGemma, std::nullopt);
  EXPECT_EQ(binding.type, TranscriptionEngineType::embeddingGemma);
  // The binding's type is only a label; the cast proves which class was really built.
  ASSERT_NE(dynamic_cast<transcription::EmbeddingGemmaService*>(binding.engine.get()), nullptr);
  try {
    binding.engine->ensureModelLoaded();
    // Reached only if loading did not throw, so a silent success fails the test too.
    ADD_FAILURE() << "loaded without a Core ML runtime";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "Transcription failed: Embedding Gemma requires a Core ML runtime, which this system does not provide");
  }
}

TEST_F(CompositionRootTest, BuildsTheRealDiarizationServiceWithTheVoiceProfiles) {
  // Must come before buildFromRoot(), which would otherwise hand the root the fake.
  realDiarization = true;
  buildFromRoot();
  auto* service = dynamic_cast<speakers::ToolkitDiarizationService*>(root->speakerDiarization().get());
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(root->delegateDependencies().speakerDiarizationService, root->speakerDiarization());
  EXPECT_EQ(service->state().kind, speakers::SpeakerDiarizationService::State::Kind::notReady);
  try {
    // One second of silence is valid input, so the error comes from the missing models. FAIL()
    // leaves the test if nothing is thrown.
    service->diarize(std::vector<float>(16000));
    FAIL();
  } catch (const speakers::DiarizationError& e) {
    EXPECT_EQ(e.kind(), speakers::DiarizationError::Kind::modelsNotLoaded);
  }
  ASSERT_NE(root->voiceProfileStore(), nullptr);
  EXPECT_EQ(root->voiceProfileStore()->profilesDirectory(), home.dataHome() / "Mirel" / "voice_profiles");
  // The directory must exist on disk once the root is built, not merely be named by the store.
  EXPECT_TRUE(std::filesystem::is_directory(home.dataHome() / "Mirel" / "voice_profiles"));
}

}  // namespace
}  // namespace mirel::app::test
