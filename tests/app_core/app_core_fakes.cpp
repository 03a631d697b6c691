/*
 * Sets up the application delegate for tests with real settings, session store, model manager and
 * audio source manager, and fakes for most of the rest. Tests set their hooks first, then build()
 * passes everything to the delegate through fakeDependencies(). Main-queue work runs only when a
 * test calls runPending(), directly or through pump(), drain() or settle(), so a test decides when
 * posted results arrive. Several fakes write to one shared log, which lets a test check the order
 * of calls across them.
 */
#include "app_core_fakes.h"

#include "session/session_store.h"

namespace mirel::app::test {

using transcription::TranscriptionEngineType;

AppCoreTest::AppCoreTest() {
  // Installed first, so that code asking for the shared main queue during the set-up below gets
  // the test's queue.
  base::MainQueue::setShared(queue);
  common::registerDefaultSettings(settings);
  settings.setString(common::keys::audioSource, "microphone");
  settings.setBool(common::keys::silenceGateEnabled, false);
  settings.setBool(common::keys::speakerDetectionEnabled, false);
  settings.setBool(common::keys::saveSessionAudio, false);
  // Points the fakes at one log in place of their own; otherwise calls to different fakes could
  // not be put in order.
  for (auto* fake : std::initializer_list<std::shared_ptr<CallLog>*>{&statusItem->log, &popover->log, &overlay->log,
                                                                     &hotkeys->log, &updater->log, &server->log,
                                                                     &postProcessor->log}) {
    *fake = log;
  }
  postProcessor->queue = queue.get();
  screenRecorder->folder = home.dataHome() / "Mirel" / "sessions" / "videos";

  session::SessionStore::Dependencies storeDeps;
  const auto sessions = home.dataHome() / "Mirel" / "sessions";
  storeDeps.sessionsDirectory = [sessions] { return std::optional<std::filesystem::path>(sessions); };
  // Reads the clock member at each call, so a test moves time by assigning to it, even after the
  // store is built.
  storeDeps.now = [this] { return clock; };
  storeDeps.bus = &bus;
  store = std::make_unique<session::SessionStore>(storeDeps);

  transcription::ModelManager::Dependencies modelDeps;
  modelDeps.mainQueue = queue.get();
  modelDeps.eventBus = &bus;
  modelDeps.settings = &settings;
  models = std::make_unique<transcription::ModelManager>(modelDeps);

  audio::AudioSourceManager::Dependencies sourceDeps;
  sourceDeps.store = &settings;
  sourceDeps.authorization = microphone;
  sourceDeps.alertPresenter = alerts;
  sourceDeps.openSettingsPane = [this](audio::AudioSourceManager::SettingsPane pane) {
    log->add(pane == audio::AudioSourceManager::SettingsPane::microphone ? "pane.microphone" : "pane.screenRecording");
  };
  sources = std::make_unique<audio::AudioSourceManager>(sourceDeps);
}

AppCoreTest::~AppCoreTest() {
  // Let pool work that still refers to the fakes finish before they go.
  if (delegate) {
    // Pool tasks may still share ownership of the delegate, so dropping our reference need not
    // destroy it; the weak pointer shows when the last owner is gone.
    std::weak_ptr<AppDelegate> weak = delegate;
    delegate.reset();
    for (int i = 0; i < 2000 && !weak.expired(); ++i) {
      // Blocks waiting on the main queue can hold the delegate too, so the queue has to run inside
      // the wait. The 2000 rounds of at least 1 ms give it two seconds or more before going on.
      queue->runPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Also covers a test that never built a delegate. The shared queue is cleared last, because
  // blocks run here may still ask for it.
  queue->runPending();
  base::MainQueue::setShared(nullptr);
}

// Hooks that are tested for presence, such as readBandwidth, realCapture and realScreenshots, must
// be set before this call; setting them later has no effect on this delegate.
void AppCoreTest::build() { delegate = AppDelegate::create(fakeDependencies()); }

AppDelegate::Dependencies AppCoreTest::fakeDependencies() {
  statusItem->ready = true;  // as after launch; launch tests see setUp() called as well
  AppDelegate::Dependencies deps;
  deps.mainQueue = queue.get();
  deps.bus = &bus;
  deps.settings = &settings;
  deps.sessionStore = store.get();
  deps.audioSourceManager = sources.get();
  deps.modelManager = models.get();
  deps.microphoneAuthorization = microphone;
  deps.engineFactory = [this](TranscriptionEngineType type, const std::optional<std::string>& model) {
    // Real engines bypass the recording below, so engines, engineTypes and engineModels stay empty
    // for them.
    if (realEngines) return realEngines(type, model);
    auto engine = std::make_shared<FakeEngine>(std::string(transcription::rawValue(type)), log);
    // Runs before the delegate sees the engine, so a test can script its behaviour from the very
    // first call.
    if (configureEngine) configureEngine(*engine, type);
    // The three lists grow together: the same index in each describes one engine request.
    engines.push_back(engine);
    engineTypes.push_back(type);
    engineModels.push_back(model);
    EngineBinding binding;
    binding.engine = engine;
    binding.type = type;
    if (type == TranscriptionEngineType::voxtral) {
      binding.applyVoxtral = [this](const VoxtralSettings& s) {
        // Static, so bindings from repeated engine requests share one lock while they append to
        // the same list, whichever thread applies the settings.
        static std::mutex m;
        std::lock_guard lock(m);
        voxtralApplied.push_back(s);
      };
    }
    if (type == TranscriptionEngineType::whisper) {
      binding.applyVocabulary = [this](const transcription::VocabularySettings& v) {
        static std::mutex m;
        std::lock_guard lock(m);
        vocabularyApplied.push_back(v);
      };
    }
    return binding;
  };
  // Without a hook the dependency keeps its default and no probe is logged.
  if (readBandwidth) {
    deps.readBandwidth = [this] {
      log->add("bandwidth probe");
      return readBandwidth();
    };
  }
  if (sgemmRate) deps.sgemmRate = [this] { return sgemmRate(); };
  deps.gpuProbe = [this] {
    log->add("probe");
    return probe;
  };
  deps.systemName = [] { return std::string("Debian GNU/Linux 12 (bookworm)"); };
  deps.registerDefaults = [this](base::SettingsStore& s) {
    log->add("registerDefaults");
    common::registerDefaultSettings(s);
  };
  if (!realCapture) deps.makeMicrophoneCapture = [this] {
    auto capture = std::make_shared<ScriptedCapture>(log);
    if (configureCapture) configureCapture(*capture);
    captures.push_back(capture);
    return capture;
  };
  deps.transcriptState = std::make_shared<session::TranscriptState>();
  deps.statusItem = statusItem;
  deps.popover = popover;
  deps.overlayWindow = overlay;
  deps.downloadOverlay = downloadOverlay;
  deps.notificationService = notifications;
  deps.hotkeyManager = hotkeys;
  deps.updaterController = updater;
  deps.alertPresenter = alerts;
  deps.llmServerManager = server;
  deps.speakerDiarizationService = diarization;
  deps.postProcessor = postProcessor;
  // Passed as a function, so the log shows when the delegate asks for the manager and not merely
  // that it exists.
  deps.screenRecordingManager = [this] {
    log->add("screenRecordingManager");
    return screenRecorder;
  };
  deps.screenshotManager = [this] {
    log->add("screenshotManager");
    return std::shared_ptr<ScreenshotManager>();
  };
  // Must follow the assignments above, which would otherwise overwrite the real factories.
  if (realScreenRecording) deps.screenRecordingManager = realScreenRecording;
  if (realScreenshots) deps.screenshotManager = realScreenshots;
  deps.now = [this] { return clock; };
  deps.printLine = [this](const std::string& line) { printed.push_back(line); };
  return deps;
}

// Runs the queue before each check, so the condition may depend on work already posted. A timeout
// is a non-fatal failure: the test goes on, and a caller that relies on the condition has to look
// at the result.
bool AppCoreTest::pump(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    queue->runPending();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ADD_FAILURE() << "the condition did not come true";
  return false;
}

// Waits at least 40 ms (20 rounds of 2 ms) without a condition, which suits checks that something
// does not happen.
void AppCoreTest::drain() {
  for (int round = 0; round < 20; ++round) {
    queue->runPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void AppCoreTest::settle() {
  // Engine and writer queues are FIFO: a marker through each, then the main queue.
  for (int round = 0; round < 3; ++round) {
    queue->runPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The rounds above give workers time to post first; checked at once, the condition could hold
  // before any work had started. Needs a built delegate.
  pump([this] { return delegate->chunkTasksInFlight() == 0 && queue->pendingCount() == 0; });
}

// The assertion returns from this helper only, so the calling test continues even when recording
// did not start.
void AppCoreTest::startRecordingReady() {
  if (!delegate) build();
  if (!engine()->isReady()) engine()->markReady();
  delegate->startRecording();
  ASSERT_EQ(delegate->recordingState(), AppDelegate::RecordingState::recording);
}

// Loads the session back from the store, so it shows what was saved and not the live transcript;
// nullopt when there is no current session id.
std::optional<session::Session> AppCoreTest::storedSession() const {
  auto id = delegate->transcriptState()->sessionId.get();
  if (!id) return std::nullopt;
  return store->loadSession(*id);
}

}  // namespace mirel::app::test
