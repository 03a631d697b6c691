/*
 * Builds the desktop services, lends them to the application delegate and ties the tray icon to
 * the popover. Services the caller supplied take precedence; the shell's own fill the gaps before
 * the delegate is created. The popover's content comes later, from the tray item's set-up hook,
 * and its actions reach the delegate through weak pointers, so they do nothing once it is gone.
 */
#include "app/desktop_shell.h"

#include "base/weak_closure.h"

namespace mirel::app {

namespace {

// The core's view of the package-manager updater.
class InertUpdater final : public UpdaterController {
 public:
  // Keeps only a reference, so the wrapped controller must outlive every holder of this object.
  explicit InertUpdater(platform::update::UpdaterController& controller) : controller_(controller) {}
  void scheduleLaunchCheck() override { controller_.scheduleLaunchCheck(); }

 private:
  platform::update::UpdaterController& controller_;
};

}  // namespace

DesktopShell::DesktopShell(AppDelegate::Dependencies deps)
    : settings_(deps.settings ? *deps.settings : base::SettingsStore::standard()),
      bus_(deps.bus ? *deps.bus : base::EventBus::shared()) {
  statusItem_ = std::make_shared<TrayStatusItem>();
  popover_ = std::make_shared<PopoverWindow>(*statusItem_, bus_);
  overlay_ = std::make_shared<OverlayPanel>(settings_);
  downloadPanel_ = std::make_shared<DownloadPanel>();
  alerts_ = deps.alertPresenter ? deps.alertPresenter : std::make_shared<QtAlertPresenter>();
  notices_ = std::make_shared<DesktopNotificationService>(alerts_);
  // Registered as a bare pointer, which is why the destructor clears it before notices_ goes away.
  transcription::NotificationService::setShared(notices_.get());
  hotkeys_ = std::make_shared<X11HotkeyService>(
      deps.notificationService ? deps.notificationService : std::shared_ptr<NotificationService>(notices_));
  outputManager_ = std::make_unique<QtOutputManager>(
      settings_, deps.notificationService ? deps.notificationService : std::shared_ptr<NotificationService>(notices_));

  if (!deps.statusItem) deps.statusItem = statusItem_;
  if (!deps.popover) deps.popover = popover_;
  if (!deps.overlayWindow) deps.overlayWindow = overlay_;
  if (!deps.downloadOverlay) deps.downloadOverlay = downloadPanel_;
  if (!deps.notificationService) deps.notificationService = notices_;
  if (!deps.hotkeyManager) deps.hotkeyManager = hotkeys_;
  if (!deps.updaterController) deps.updaterController = std::make_shared<InertUpdater>(updater_);
  // Needs no test: alerts_ already is the caller's presenter if there was one, so notices and core
  // share the same object.
  deps.alertPresenter = alerts_;
  // Read before deps is moved away. It may be null; setUpPopover then uses the shared store.
  sessionStore_ = deps.sessionStore;
  delegate_ = AppDelegate::create(std::move(deps));

  // The main view comes with the status item at launch (its steps 3 and 4
  // run with or without a tray host).
  statusItem_->afterSetUp = [this] { setUpPopover(); };
  statusItem_->onClick = [this] { popover_->togglePopover(); };
}

DesktopShell::~DesktopShell() {
  // The shell lets go of the delegate first, while the services it works with still exist.
  delegate_.reset();
  // The popover holds a bare pointer to the main view model, so it is taken down before the
  // members are destroyed.
  popover_->tearDown();
  transcription::NotificationService::setShared(nullptr);
}

void DesktopShell::setUpPopover() {
  // A second set-up would destroy the model the popover is still showing.
  if (mainView_) return;
  std::weak_ptr<AppDelegate> weak = delegate_;
  auto& queue = base::MainQueue::shared();
  ui::popover::MainViewModel::Actions actions;
  actions.onStartRecording = base::weakly(weak, [](AppDelegate& d) { d.startRecording(); });
  actions.onStopRecording = base::weakly(weak, [](AppDelegate& d) { d.stopRecordingAndFinalize(); });
  // The toggles are posted, so the change runs from the main queue after the view's own call has
  // returned.
  actions.onToggleScreenRecording = [weak, &queue](bool on) {
    queue.post([weak, on] { if (auto d = weak.lock()) d->setScreenRecordingDuringSession(on); });
  };
  actions.onToggleScreenshots = [weak, &queue](bool on) {
    queue.post([weak, on] { if (auto d = weak.lock()) d->setScreenshotsDuringSession(on); });
  };
  actions.onToggleAudioSaving = [weak, &queue](bool on) {
    queue.post([weak, on] { if (auto d = weak.lock()) d->setAudioSavingDuringSession(on); });
  };
  session::SessionStore& store = sessionStore_ ? *sessionStore_ : session::SessionStore::shared();
  mainView_ = std::make_unique<ui::popover::MainViewModel>(delegate_->transcriptState(), &updater_, store,
                                                           std::move(actions));
  popover_->setUp(mainView_.get(), QUrl(QStringLiteral("qrc:/mirel/ui/popover/MainView.qml")));
}

void DesktopShell::applicationDidFinishLaunching() { delegate_->applicationDidFinishLaunching(); }

void DesktopShell::applicationWillTerminate() { delegate_->applicationWillTerminate(); }

}  // namespace mirel::app
