#include "app/core/app_delegate.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "app/core/app_delegate_run.h"
#include "app/core/null_services.h"
#include "audio/audio_capture_service.h"
#include "base/atomic_file.h"
#include "base/weak_closure.h"
#include "common/constants.h"
#include "common/settings_keys.h"
#include "speakers/voice_profile_store.h"

namespace mirel::app {

namespace keys = common::keys;
namespace Constants = common::Constants;
using transcription::TranscriptionEngineType;

std::shared_ptr<AppDelegate> AppDelegate::create(Dependencies dependencies) {
  return std::make_shared<AppDelegate>(Token{}, std::move(dependencies));
}

// Fields are built in the order the delegate declares them; nothing is
// loaded, registered, shown or started here.
AppDelegate::AppDelegate(Token, Dependencies dependencies)
    : deps_(std::move(dependencies)),
      queue_(deps_.mainQueue ? *deps_.mainQueue : base::MainQueue::shared()),
      pool_(deps_.taskPool ? *deps_.taskPool : base::TaskPool::shared()),
      bus_(deps_.bus ? *deps_.bus : base::EventBus::shared()),
      settings_(deps_.settings ? *deps_.settings : base::SettingsStore::standard()),
      sessionStore_(deps_.sessionStore ? *deps_.sessionStore : session::SessionStore::shared()),
      audioSourceManager_(deps_.audioSourceManager ? *deps_.audioSourceManager : audio::AudioSourceManager::shared()),
      modelManager_(deps_.modelManager ? *deps_.modelManager : transcription::ModelManager::shared()) {
  if (!deps_.engineFactory) deps_.engineFactory = defaultEngineFactory(&settings_);
  if (!deps_.gpuProbe) deps_.gpuProbe = probeMlx;
  if (!deps_.systemName) deps_.systemName = operatingSystemName;
  if (!deps_.registerDefaults) deps_.registerDefaults = common::registerDefaultSettings;
  if (!deps_.makeMicrophoneCapture) deps_.makeMicrophoneCapture = [] { return audio::AudioCaptureService::create(); };
  if (!deps_.microphoneAuthorization) deps_.microphoneAuthorization = audio::MicrophoneAuthorization::pulse();
  if (!deps_.now) deps_.now = [] { return std::chrono::system_clock::now(); };
  if (!deps_.printLine) deps_.printLine = [](const std::string& line) { std::cout << line << std::endl; };

  statusItem_ = deps_.statusItem ? deps_.statusItem : makeLoggingStatusItem();
  popover_ = deps_.popover ? deps_.popover : makeLoggingPopover();
  hotkeyManager_ = deps_.hotkeyManager ? deps_.hotkeyManager : makeLoggingHotkeyManager();
  engine_ = deps_.engineFactory(TranscriptionEngineType::voxtral, std::nullopt);
  speakerDiarizationService_ =
      deps_.speakerDiarizationService ? deps_.speakerDiarizationService : speakers::makeNoSpeakerDiarization();
  llmServerManager_ = deps_.llmServerManager ? deps_.llmServerManager : llm::makeUnavailableLLMServerManager();
  overlayWindow_ = deps_.overlayWindow ? deps_.overlayWindow : makeLoggingOverlay();
  downloadOverlay_ = deps_.downloadOverlay ? deps_.downloadOverlay : makeLoggingDownloadOverlay();
  updaterController_ = deps_.updaterController ? deps_.updaterController : makePackageManagerUpdater();
  notificationService_ = deps_.notificationService ? deps_.notificationService : makeLoggingNotificationService();
  alertPresenter_ = deps_.alertPresenter ? deps_.alertPresenter : makeLoggingAlertPresenter();
  postProcessor_ =
      deps_.postProcessor ? deps_.postProcessor : speakers::makeCompletingPostProcessor(sessionStore_, bus_, queue_);
  transcriptState_ = deps_.transcriptState ? deps_.transcriptState : std::make_shared<session::TranscriptState>();
  engineQueue_ = std::make_unique<base::SerialQueue>(pool_);
  writerPool_ = std::make_unique<base::TaskPool>(1);
  audioWriter_ = std::make_unique<base::SerialQueue>(*writerPool_);
  watchStorageFailures();
}

AppDelegate::~AppDelegate() {
  removeObservers();
  if (autoSaveTimer_ != base::MainQueue::kNoTimer) queue_.cancelTimer(autoSaveTimer_);
  if (storageRetryTimer_ != base::MainQueue::kNoTimer) queue_.cancelTimer(storageRetryTimer_);
  if (modelLoadTask_) modelLoadTask_->request_stop();
  if (streamingFeedTask_) streamingFeedTask_->request_stop();
  // The queues finish their running closure before the engine goes.
  engineQueue_.reset();
  audioWriter_.reset();
  writerPool_.reset();
}

void AppDelegate::print(const std::string& line) const { deps_.printLine(line); }

std::string_view AppDelegate::caseName(RecordingState state) {
  switch (state) {
    case RecordingState::idle: return "idle";
    case RecordingState::recording: return "recording";
    case RecordingState::transcribing: return "transcribing";
  }
  return "idle";
}

// ---- launch ---------------------------------------------------------------

// Half-written files a killed run left (a session, its audio, the settings,
// the voice profiles): only this application's own names in its own folders,
// and only those from before this process, whose writes may be under way.
void AppDelegate::removeStaleTemporaryFiles() {
  using Owns = std::function<bool(std::string_view)>;
  std::vector<std::pair<std::filesystem::path, Owns>> folders;
  auto uuidNamed = [](std::string_view target, std::initializer_list<std::string_view> extensions) {
    if (target.size() < 36) return false;
    const auto id = base::Uuid::parse(std::string(target.substr(0, 36)));
    if (!id || id->toString() != target.substr(0, 36)) return false;
    return std::find(extensions.begin(), extensions.end(), target.substr(36)) != extensions.end();
  };
  if (auto sessions = sessionStore_.sessionsDirectory()) {
    folders.emplace_back(*sessions, [uuidNamed](std::string_view target) {
      return uuidNamed(target, {".json.gz", ".earlier.gz", ".m4a"});
    });
  }
  if (const auto& file = settings_.file()) {
    folders.emplace_back(file->parent_path(), [name = file->filename().string()](std::string_view target) {
      return target == name;
    });
  }
  if (auto profiles = speakers::VoiceProfileStore::defaultDirectory()) {
    folders.emplace_back(*profiles, [uuidNamed](std::string_view target) {
      return target == "profiles.json" || uuidNamed(target, {".wav"});
    });
  }
  const auto before = base::processStartTime();
  pool_.submit([folders = std::move(folders), before, logger = logger_] {
    for (const auto& [folder, owns] : folders) {
      const auto removed = base::removeStaleTemporaries(folder, owns, before);
      for (const auto& name : removed) logger.info("Removed a temporary file left by an earlier run: %s", name);
    }
  });
}

void AppDelegate::applicationDidFinishLaunching() {
  // 1. Can the array framework compute here at all?
  metalAvailable_ = runMetalPreflight();
  if (metalAvailable_) {
    checkDefaultEngineSpeed();
    checkDefaultChatModel();
  }
  // 2. The shader bundle preload has nothing to find: MLX ships its kernels
  // inside its library on this system.
  // 3.
  deps_.registerDefaults(settings_);
  // Nothing records yet: recordings an earlier run left open are closed and
  // their audio rebuilt in the background.
  // Only the instance-lock holder may touch files another run left behind.
  if (deps_.recoverInterruptedRecordings) {
    recoverInterruptedRecordings();
    removeStaleTemporaryFiles();
  }
  // 4.
  overlayWindow_->setTranscriptState(transcriptState_);
  // 5.
  statusItem_->setUp();
  // 6.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  HotkeyManager::Actions actions;
  actions.recordingPressed = [weak, q = &queue_] {
    q->post(base::weakly(weak, [](AppDelegate& d) { d.handleRecordingHotkeyDown(); }));
  };
  actions.recordingRegistrationFailed = [weak, q = &queue_](std::int32_t status) {
    q->post([weak, status] {
      if (auto d = weak.lock()) d->handleHotkeyRegistrationFailure(status);
    });
  };
  hotkeyManager_->setupHotkeys(std::move(actions), settings_.boolean(keys::dictateEnabled));
  // 7.
  registerObservers();
  // 8.
  screenRecordingManager_ =
      deps_.screenRecordingManager ? deps_.screenRecordingManager() : screen::makeDisabledScreenRecordingManager();
  screenshotManager_ = deps_.screenshotManager ? deps_.screenshotManager() : screen::makeDisabledScreenshotManager();
  // 9. A tray application has no activation policy to set on this desktop.
  // 10.
  updaterController_->scheduleLaunchCheck();
  // 11.
  startModelLoadTask();
  // 12.
  overlayWindow_->preCreate();
  // 13.
  const std::string provider = settings_.string(keys::llmProvider).value_or("builtin");
  const bool llmEnabled = settings_.boolean(keys::llmEnabled);
  if (metalAvailable_ && llmEnabled && provider == "builtin") {
    // Holds the delegate strongly: the start is not tied to its life.
    auto self = shared_from_this();
    queue_.post([self] {
      auto server = self->llmServerManager_;
      self->pool_.submit([server] { server->start(); })
          .then(self->queue_, [self, server](base::TaskResult<void> result) {
            try {
              result.get();
            } catch (const std::exception& e) {
              self->logger_.error("Failed to start embedded LLM server: %s", e.what());
              return;
            }
            self->logger_.info("Embedded LLM server started on port %ld", static_cast<long>(server->port()));
            self->pool_.submit([server] { server->preloadSelectedModel(); });
          });
    });
  } else if (llmEnabled && provider == "external") {
    logger_.info("AI features enabled with external provider: %s, model: %s",
                 settings_.string(keys::externalLLMURL).value_or(std::string(common::defaults::externalLLMURL)),
                 settings_.string(keys::externalLLMModel).value_or(""));
  }
  // 14. Half a second later the popover toggles once (it opens, or closes
  // when the user already opened it).
  queue_.scheduleTimer(std::chrono::milliseconds(500), false,
                       base::weakly(weak, [](AppDelegate& d) { d.popover_->togglePopover(); }));
  logger_.debug("Launch steps done");
}

void AppDelegate::registerObservers() {
  removeObservers();
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  auto onMain = [weak, q = &queue_](std::function<void(AppDelegate&)> f) {
    return [weak, q, f](const base::Event& event) {
      auto run = [weak, f, event] {
        (void)event;
        if (auto d = weak.lock()) f(*d);
      };
      if (q->isMainThread()) {
        run();
      } else {
        q->post(run);
      }
    };
  };
  observerTokens_.push_back(
      bus_.addObserver(Constants::modelDidChange, onMain([](AppDelegate& d) { d.handleModelChange(); })));
  observerTokens_.push_back(bus_.addObserver(Constants::modelDownloadStateDidChange, [weak, q = &queue_](const base::Event& e) {
    auto run = [weak, e] {
      if (auto d = weak.lock()) d->handleModelDownloadState(e);
    };
    if (q->isMainThread()) run(); else q->post(run);
  }));
  observerTokens_.push_back(
      bus_.addObserver(Constants::diarizationDownloadStateDidChange, [weak, q = &queue_](const base::Event& e) {
        auto run = [weak, e] {
          if (auto d = weak.lock()) d->handleDiarizationDownloadState(e);
        };
        if (q->isMainThread()) run(); else q->post(run);
      }));
  observerTokens_.push_back(bus_.addObserver(Constants::dictateEnabledDidChange,
                                             onMain([](AppDelegate& d) { d.handleDictateEnabledChange(); })));
  // The store calls on the writing thread; the reaction belongs on the main one.
  settingsObserver_ = settings_.addObserver([weak, q = &queue_](const std::string&) {
    auto run = [weak] {
      if (auto d = weak.lock()) d->handleUserDefaultsChange();
    };
    if (q->isMainThread()) run(); else q->post(run);
  });
}

void AppDelegate::removeObservers() {
  for (auto token : observerTokens_) bus_.removeObserver(token);
  observerTokens_.clear();
  if (settingsObserver_) settings_.removeObserver(*settingsObserver_);
  settingsObserver_.reset();
}

void AppDelegate::handleDictateEnabledChange() {
  // The event's payload is not trusted: the stored setting decides.
  hotkeyManager_->updateDictateHotkey(settings_.boolean(keys::dictateEnabled));
}

// ---- shut-down ------------------------------------------------------------

void AppDelegate::applicationWillTerminate() {
  // 1.
  if (modelLoadTask_) modelLoadTask_->request_stop();
  // 2. A running recording is abandoned, not finished.
  resetRecordingState();
  // What Stop started is finished: the audio file written and linked.
  finishAudioSavesBeforeQuit(quitWaitLeft());
  // 3. Dictation is the shell's; it cancels its own at quit.
  // 4.
  stopAutoSaveTimer();
  // 5.
  removeObservers();
  // 6. Nothing waits for the server to stop. The closure holds the server,
  // never the delegate: when the loop has already ended, Qt destroys it
  // while holding its event lock, and the delegate's last release there
  // would wait for a writer that is posting to that same lock.
  queue_.post([server = llmServerManager_, pool = &pool_] { pool->submit([server] { server->stop(); }); });
}

std::function<void()> AppDelegate::engineSettingsForDictation(bool whisperVocabulary) const {
  // The store outlives the delegate; the binding is copied so a later engine
  // switch does not reach into this dictation's calls.
  return [binding = engine_, settings = &settings_, whisperVocabulary] {
    if (binding.applyVoxtral) binding.applyVoxtral(voxtralSettingsFrom(*settings));
    if (whisperVocabulary && binding.applyVocabulary) {
      binding.applyVocabulary(transcription::readVocabularySettings(*settings));
    }
  };
}

}  // namespace mirel::app
