/*
 * Builds the desktop side of the application and joins it to the AppDelegate: tray icon, popover,
 * panels, hotkeys, settings window and dictation. The constructor fills the gaps in the
 * dependencies it is given, shares the results between the settings window, dictation and the
 * delegate, then moves them into the delegate. The popover's view model comes later, when the tray
 * item's set-up calls setUpPopover(). User actions then run from the view or the hotkeys to the
 * delegate, mostly through weak pointers, and quit progress comes back through quitWaitChanged.
 * Teardown order matters, as many of these objects hold plain pointers or references to each
 * other.
 */
#include "app/shell/desktop_shell.h"

#include <QCoreApplication>

#include "audio/audio_capture_service.h"
#include "common/hotkey_names.h"
#include "app/shell/single_instance.h"
#include "platform/desktop/session_type.h"
#include "common/settings_keys.h"
#include "audio/audio_source_manager.h"
#include "session/session_store.h"
#include "session/transcript_state.h"
#include "speakers/speaker_diarization_service.h"
#include "transcription/model_manager.h"
#include "base/weak_closure.h"
#include "common/constants.h"

namespace mirel::app {

namespace {

// The core's view of the package-manager updater.
class InertUpdater final : public UpdaterController {
 public:
  explicit InertUpdater(platform::update::UpdaterController& controller) : controller_(controller) {}
  void scheduleLaunchCheck() override { controller_.scheduleLaunchCheck(); }

 private:
  platform::update::UpdaterController& controller_;
};

// The delegate may outlive the shell (a closure still queued at exit can
// hold it, and Qt may drop that closure under its own locks): it only
// borrows the shell's objects, so Qt windows are always destroyed here.
template <class T>
std::shared_ptr<T> borrowed(const std::shared_ptr<T>& owned) {
  // The deleter does nothing and the count is separate from the owner's, so holding the result
  // does not keep the object alive.
  return std::shared_ptr<T>(owned.get(), [](T*) {});
}

// Dictation's view of the delegate; holds it weakly (the delegate may go first at exit).
class DelegateDictationHost final : public DictationHost {
 public:
  explicit DelegateDictationHost(std::weak_ptr<AppDelegate> delegate) : delegate_(std::move(delegate)) {}
  std::shared_ptr<transcription::TranscriptionEngine> engine() override {
    auto d = delegate_.lock();
    // A delegate that is gone reads as no engine; the other calls that lock it with a test
    // likewise do nothing or return an empty result.
    return d ? d->transcriptionEngine() : nullptr;
  }
  session::TranscriptState& transcriptState() override { return *delegate_.lock()->transcriptState(); }
  void handleAudioLevel(float level, bool stealth) override {
    if (auto d = delegate_.lock()) d->handleAudioLevel(level, stealth);
  }
  void updateStatusIcon(StatusIcon icon) override {
    if (auto d = delegate_.lock()) d->updateStatusIcon(icon);
  }
  void refreshIdleInterface() override {
    if (auto d = delegate_.lock()) d->refreshNonRecordingUI(false);
  }
  bool isRecording() const override {
    auto d = delegate_.lock();
    // Any state but idle counts as recording.
    return d && d->recordingState() != AppDelegate::RecordingState::idle;
  }
  std::function<void()> engineSettings(bool whisperVocabulary) override {
    auto d = delegate_.lock();
    // The result may be an empty function, so it has to be tested before it is called.
    return d ? d->engineSettingsForDictation(whisperVocabulary) : std::function<void()>{};
  }
  std::optional<base::TaskHandle<std::string>> transcribeBesideRecording(std::function<std::string()> work) override {
    auto d = delegate_.lock();
    // nullopt here means that `work` was not started.
    if (!d) return std::nullopt;
    return d->transcribeBesideRecording(std::move(work));
  }
  void reportDictation(AppDelegate::DictationState state, bool starting) override {
    if (auto d = delegate_.lock()) {
      d->setDictationState(state);
      d->setDictationStarting(starting);
    }
  }

 private:
  std::weak_ptr<AppDelegate> delegate_;
};

}  // namespace

DesktopShell::DesktopShell(AppDelegate::Dependencies deps)
    : settings_(deps.settings ? *deps.settings : base::SettingsStore::standard()),
      bus_(deps.bus ? *deps.bus : base::EventBus::shared()) {
  // Made first, because the appearance and the popover both take a reference to it.
  statusItem_ = std::make_shared<TrayStatusItem>();
  // The scheme is known before the first window is made.
  appearance_ = std::make_unique<DesktopAppearance>(*statusItem_);
  popover_ = std::make_shared<PopoverWindow>(*statusItem_, bus_);
  overlay_ = std::make_shared<OverlayPanel>(settings_);
  downloadPanel_ = std::make_shared<DownloadPanel>();
  alerts_ = deps.alertPresenter ? deps.alertPresenter : std::make_shared<QtAlertPresenter>();
  // The application's root brings its notification service; a shell built
  // without one (in tests) makes and installs its own.
  if (!deps.notificationService) {
    notices_ = std::make_shared<DesktopNotificationService>(alerts_);
    // Installed globally only when the shell made it; notices_ stays null otherwise, and the
    // destructor goes by that.
    transcription::NotificationService::setShared(notices_.get());
    deps.notificationService = borrowed(notices_);
  }
  hotkeys_ = std::make_shared<X11HotkeyService>(deps.notificationService);
  // The views show the chords in use: a desktop's shortcuts portal may have
  // given others than the defaults (stored then), the X11 grabs the defaults.
  hotkeys_->chordsInUse = [this](const std::string& recording, const std::string& dictate) {
    const auto show = [this](std::string_view key, std::string_view fallback, const std::string& chord) {
      // A chord equal to the default is stored as no entry at all. Say the default reads
      // Ctrl+Alt+R: a portal that gives Ctrl+Alt+M has that stored, and one that later gives
      // Ctrl+Alt+R has the entry removed. An unchanged chord is not written again.
      if (chord == common::hotkeyDisplayName(fallback)) {
        if (settings_.hasStoredValue(key)) settings_.remove(key);
      } else if (settings_.string(key) != chord) {
        settings_.setString(key, chord);
      }
    };
    show(common::keys::hotkeyDisplay, common::kRecordingHotkey, recording);
    show(common::keys::dictateHotkeyDisplay, common::kDictateHotkey, dictate);
  };
  outputManager_ = std::make_unique<QtOutputManager>(settings_, deps.notificationService);

  // The settings window works on the same services as the delegate.
  ui::settings::SettingsViewModel::Dependencies settings;
  settings.settings = &settings_;
  settings.bus = &bus_;
  settings.queue = deps.mainQueue;
  settings.pool = deps.taskPool;
  settings.audioSourceManager = deps.audioSourceManager ? deps.audioSourceManager : &audio::AudioSourceManager::shared();
  settings.modelManager = deps.modelManager ? deps.modelManager : &transcription::ModelManager::shared();
  // Written back into deps, so that the settings window, the delegate and the popover all get the
  // same service.
  if (!deps.speakerDiarizationService) deps.speakerDiarizationService = speakers::makeNoSpeakerDiarization();
  settings.diarization = deps.speakerDiarizationService;
  diarization_ = deps.speakerDiarizationService;
  settings.updater = &updater_;
  settings.pendingTab = [this] { return settingsOpener_.pendingTab(); };
  settings.clearPendingTab = [this] { settingsOpener_.setPendingTab(std::nullopt); };
  // The Sessions and Tags tabs: the delegate's store and live state, and
  // the post-processor, so deletions pass over busy sessions.
  settings.sessionStore = deps.sessionStore ? deps.sessionStore : &session::SessionStore::shared();
  // Also written back: the Sessions and Tags tabs have to see the very state the delegate works
  // on.
  if (!deps.transcriptState) deps.transcriptState = std::make_shared<session::TranscriptState>();
  settings.transcriptState = deps.transcriptState;
  settings.postProcessor = deps.postProcessor;
  // A tag removed there is a user edit a tags result still out must keep.
  settings.tagsEdited = [this](const base::Uuid& id) {
    // The main view exists only once setUpPopover() has run; before that no view has AI tasks to
    // tell.
    if (mainView_) mainView_->aiTasks()->userEdited(id, ui::popover::AiField::tags);
  };
  // The AI tab starts, stops and observes the delegate's embedded server.
  settings.llmServerManager = deps.llmServerManager;
  settings.machineSpeed = deps.knownMachineSpeed;
  // Under Wayland without the shortcuts portal no chord works: the General
  // tab shows the commands a user binds in the desktop's settings.
  settings.showsActionCommands = [this] { return platform::desktop::waylandSession() && !hotkeys_->usesPortal(); };
  settingsWindow_ = std::make_unique<SettingsWindow>(std::move(settings));
  settingsOpener_.setHook([this] { settingsWindow_->openSettingsWindow(); });
  // The load-failure alert and the popover's notice ask for the Models tab.
  openModelsSettings_ = base::ScopedObserver(bus_, common::Constants::openModelsSettings, [this](const base::Event&) {
    // The tab is set before opening, so the window finds it through the pendingTab closure above.
    settingsOpener_.setPendingTab(std::string("models"));
    settingsOpener_.open();
  });

  inertUpdater_ = std::make_shared<InertUpdater>(updater_);
  // What the caller supplied wins; the shell's own objects only fill the gaps, lent and not
  // shared.
  if (!deps.statusItem) deps.statusItem = borrowed(statusItem_);
  if (!deps.popover) deps.popover = borrowed(popover_);
  if (!deps.overlayWindow) deps.overlayWindow = borrowed(overlay_);
  if (!deps.downloadOverlay) deps.downloadOverlay = borrowed(downloadPanel_);
  if (!deps.hotkeyManager) deps.hotkeyManager = borrowed(hotkeys_);
  if (!deps.updaterController) deps.updaterController = borrowed(inertUpdater_);
  // No test as on the lines above: alerts_ already holds the caller's presenter if there was one.
  deps.alertPresenter = borrowed(alerts_);
  // Kept before deps is moved into the delegate. They may be null here; setUpPopover() then picks
  // the shared instances for the view.
  sessionStore_ = deps.sessionStore;
  modelManager_ = deps.modelManager;
  audioSources_ = deps.audioSourceManager;
  mainQueue_ = deps.mainQueue;
  taskPool_ = deps.taskPool;
  transcriptionService_ = deps.transcriptionService;
  // The defaults go into deps first, so dictation and the delegate open the microphone by the same
  // factory and the same authorization.
  if (!deps.makeMicrophoneCapture) deps.makeMicrophoneCapture = [] { return audio::AudioCaptureService::create(); };
  if (!deps.microphoneAuthorization) deps.microphoneAuthorization = audio::MicrophoneAuthorization::pulse();
  // Filled in two parts: whatever comes from deps before the move below empties it, the host and
  // the output once the delegate exists.
  DictationController::Dependencies dictation;
  dictation.queue = deps.mainQueue;
  dictation.pool = deps.taskPool;
  dictation.settings = &settings_;
  dictation.overlay = borrowed(overlay_);
  dictation.downloadOverlay = borrowed(downloadPanel_);
  dictation.notices = deps.notificationService;
  dictation.microphoneAuthorization = deps.microphoneAuthorization;
  dictation.makeMicrophoneCapture = deps.makeMicrophoneCapture;
  dictation.printLine = deps.printLine;
  delegate_ = AppDelegate::create(std::move(deps));

  dictationHost_ = std::make_unique<DelegateDictationHost>(delegate_);
  // A plain pointer, so dictationHost_ has to outlive the controller.
  dictation.host = dictationHost_.get();
  dictation.output = [this](const std::string& text) { outputManager_->outputText(text); };
  dictation_ = DictationController::create(std::move(dictation));
  // The hotkey service keeps these closures; a strong pointer in them would keep the controller
  // alive past the shell's reset.
  std::weak_ptr<DictationController> weakDictation = dictation_;
  hotkeys_->setDictationKeys({base::weakly(weakDictation, [](DictationController& c) { c.handleDictateKeyDown(); }),
                              base::weakly(weakDictation, [](DictationController& c) { c.handleDictateKeyUp(); })});

  // The main view comes with the status item at launch (its steps 3 and 4
  // run with or without a tray host).
  statusItem_->afterSetUp = [this] { setUpPopover(); };
  statusItem_->onClick = [this] { popover_->togglePopover(); };
}

// Users go before what they use. The settings window's closures reach into the shell, so it goes
// first. The hotkeys drop their callbacks before dictation goes, and dictation goes before the
// delegate, whose transcript state its host hands out by reference. The popover keys refer to the
// popover's window and so go before tearDown(). The file chooser goes while popover_, which its
// callback uses, still exists.
DesktopShell::~DesktopShell() {
  settingsWindow_.reset();
  hotkeys_->setDictationKeys({});
  dictation_.reset();
  delegate_.reset();
  popoverKeys_.reset();
  popover_->tearDown();
  fileChooser_.reset();
  // Only the service this shell installed is withdrawn; one that was passed in stays in place.
  if (notices_) transcription::NotificationService::setShared(nullptr);
}

void DesktopShell::setUpPopover() {
  // A repeated set-up of the tray item keeps the view model and its state.
  if (mainView_) return;
  std::weak_ptr<AppDelegate> weak = delegate_;
  auto& queue = base::MainQueue::shared();
  ui::popover::MenuBarViewModel::Dependencies view;
  auto& actions = view.actions;
  actions.onStartRecording = base::weakly(weak, [](AppDelegate& d) { d.startRecording(); });
  actions.onStopRecording = base::weakly(weak, [](AppDelegate& d) { d.stopRecordingAndFinalize(); });
  // The three switches are posted to the main queue and not run inside the view's call. The
  // delegate is locked within the task, as it may go between the post and the run.
  actions.onToggleScreenRecording = [weak, &queue](bool on) {
    queue.post([weak, on] { if (auto d = weak.lock()) d->setScreenRecordingDuringSession(on); });
  };
  actions.onToggleScreenshots = [weak, &queue](bool on) {
    queue.post([weak, on] { if (auto d = weak.lock()) d->setScreenshotsDuringSession(on); });
  };
  actions.onToggleAudioSaving = [weak, &queue](bool on) {
    queue.post([weak, on] { if (auto d = weak.lock()) d->setAudioSavingDuringSession(on); });
  };
  // Goes through the shell's requestQuit(), which ends dictation first; the closure is what the
  // delegate gets to carry out the quit itself. quitAnyway below goes straight to the delegate.
  actions.quit = [this] { requestQuit([] { QCoreApplication::quit(); }); };
  actions.quitAnyway = base::weakly(weak, [](AppDelegate& d) { d.quitWithoutWaiting(); });
  actions.setContentHeight = [this](int h) { popover_->setContentHeight(h); };
  actions.setDialogOpen = [this](bool open) { popover_->setDialogOpen(open); };
  catalogue_ = std::make_unique<ui::popover::ModelManagerCatalogue>(
      modelManager_ ? *modelManager_ : transcription::ModelManager::shared());
  view.transcriptState = delegate_->transcriptState();
  view.store = sessionStore_ ? sessionStore_ : &session::SessionStore::shared();
  view.catalogue = catalogue_.get();
  view.audioSources = audioSources_ ? audioSources_ : &audio::AudioSourceManager::shared();
  view.settings = &settings_;
  view.bus = &bus_;
  view.mainQueue = mainQueue_ ? mainQueue_ : &queue;
  view.settingsOpener = &settingsOpener_;
  view.transcription = transcriptionService_;
  view.version = ui::popover::MenuBarViewModel::buildVersion();
  // generation_, voiceProfiles_ and, further down, metadataGenerator_ are read here once;
  // replacing them after this run does not reach the view.
  view.generation = generation_;
  view.voiceProfiles = voiceProfiles_;
  view.diarization = diarization_;
  view.taskPool = taskPool_;
  // Both adapters refer to the service and the view gets plain pointers to them, so the shell owns
  // them. Without a service the view's two fields keep their defaults.
  if (transcriptionService_) {
    retranscription_ = std::make_unique<ui::popover::TranscriptionServiceStatus>(*transcriptionService_);
    view.sessionPanels.retranscription = retranscription_.get();
    newSessionRetranscriber_ = std::make_unique<ui::popover::TranscriptionServiceRetranscriber>(*transcriptionService_);
    view.newSession.retranscriber = newSessionRetranscriber_.get();
  }
  view.newSession.metadata = metadataGenerator_;
  // The chooser reports its dialog to the popover, just as the view does through setDialogOpen
  // above.
  fileChooser_ = std::make_unique<DesktopAudioFileChooser>([this](bool open) { popover_->setDialogOpen(open); });
  view.newSession.chooser = fileChooser_.get();
  // Asked of the delegate at each use and not stored, so the view never holds a manager of its
  // own; null once the delegate is gone.
  view.sessionPanels.screenRecordingManager = [weak]() -> std::shared_ptr<screen::ScreenRecordingManager> {
    auto d = weak.lock();
    return d ? d->screenRecordingManager() : nullptr;
  };
  view.sessionPanels.screenshotManager = [weak]() -> std::shared_ptr<screen::ScreenshotManager> {
    auto d = weak.lock();
    return d ? d->screenshotManager() : nullptr;
  };
  mainView_ = std::make_unique<ui::popover::MenuBarViewModel>(std::move(view));
  delegate_->quitWaitChanged = [this](AppDelegate::QuitWait wait, double unsavedSeconds) {
    using Wait = AppDelegate::QuitWait;
    if (!mainView_) return;
    // A wait of none clears the text. The two disk-space waits share one message and are the only
    // ones to pass true; 12.34 unsaved seconds show as "12.3 s".
    switch (wait) {
      case Wait::none: mainView_->setQuitStatus({}, false); break;
      case Wait::finalizing:
        mainView_->setQuitStatus(QStringLiteral("Finalizing... Mirel quits once the audio is saved"), false);
        break;
      case Wait::askingAboutFullDisk:
      case Wait::waitingForSpace:
        mainView_->setQuitStatus(
            QStringLiteral("Waiting for disk space to save %1 s of audio").arg(unsavedSeconds, 0, 'f', 1), true);
        break;
    }
  };
  // The view model has to exist by now, since the QML is loaded within this call and binds to it.
  popover_->setUp(mainView_.get(), QUrl(QStringLiteral("qrc:/qt/qml/Mirel/Popover/MenuBarView.qml")));
  // The keys hold references to both the view model and the window, so they are made last and only
  // if there is a window.
  if (popover_->window()) popoverKeys_ = std::make_unique<ui::popover::PopoverKeys>(*mainView_, *popover_->window());
}

void DesktopShell::applicationDidFinishLaunching() { delegate_->applicationDidFinishLaunching(); }

// Actions go through the hotkey service as if the key had been pressed, so they take the same path
// as the real chord. An unknown name does nothing.
void DesktopShell::runApplicationAction(const std::string& name) {
  if (name == kToggleRecordingAction) {
    hotkeys_->pressRecordingKey();
    return;
  }
  if (name == kToggleDictationAction) {
    // A start still under way counts as running: the first toggle presses the key, and a second
    // one releases it even if the state still reads idle.
    if (dictation_->state() == DictationController::State::idle && !dictation_->isStarting()) {
      hotkeys_->pressDictationKey();
    } else {
      hotkeys_->releaseDictationKey();
    }
  }
}

void DesktopShell::requestQuit(std::function<void()> quitNow) {
  // Dictation is the shell's; a quit asked for ends it at once (nothing pasted).
  dictation_->cancelDictation();
  delegate_->requestQuit(std::move(quitNow));
}

// Dictation is cancelled here as well, because termination need not have come through
// requestQuit(). It goes before the delegate shuts down, as its host relies on the delegate.
void DesktopShell::applicationWillTerminate() {
  dictation_->cancelDictation();
  delegate_->applicationWillTerminate();
}

}  // namespace mirel::app
