#pragma once
// The desktop shell around the application core: builds the tray icon, the
// popover with its main view, the overlay and download panels, the alert
// presenter, desktop notifications, the X11 hot keys, the output manager and
// the inert updater, and hands them to the AppDelegate it creates.
//
//   DesktopShell shell(dependencies);   // after the QApplication exists
//   shell.applicationDidFinishLaunching();
//   ...
//   shell.applicationWillTerminate();
//
// The running application passes the services of its composition root
// (AppServices::delegateDependencies); dependencies left empty are filled
// with the shell's own objects, and tests pass fakes for the rest.
#include <memory>

#include "app/core/app_delegate.h"
#include "app/core/desktop_notification_service.h"
#include "app/core/dictation_controller.h"
#include "app/shell/download_panel.h"
#include "app/shell/overlay_panel.h"
#include "app/shell/popover_window.h"
#include "app/shell/qt_alert_presenter.h"
#include "app/shell/qt_output_manager.h"
#include "app/shell/tray_status_item.h"
#include "app/shell/x11_hotkey_service.h"
#include "platform/update/updater_controller.h"
#include "ui/popover/main_view_model.h"

namespace mirel::app {

class DesktopShell {
 public:
  explicit DesktopShell(AppDelegate::Dependencies dependencies = {});
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  void applicationDidFinishLaunching();
  void applicationWillTerminate();

  const std::shared_ptr<AppDelegate>& delegate() const { return delegate_; }
  TrayStatusItem& statusItem() { return *statusItem_; }
  PopoverWindow& popover() { return *popover_; }
  OverlayPanel& overlay() { return *overlay_; }
  DownloadPanel& downloadPanel() { return *downloadPanel_; }
  X11HotkeyService& hotkeys() { return *hotkeys_; }
  QtOutputManager& outputManager() { return *outputManager_; }
  DictationController& dictation() { return *dictation_; }
  platform::update::UpdaterController& updater() { return updater_; }

 private:
  void setUpPopover();

  base::SettingsStore& settings_;
  base::EventBus& bus_;
  platform::update::UpdaterController updater_;
  std::shared_ptr<UpdaterController> inertUpdater_;
  std::shared_ptr<TrayStatusItem> statusItem_;
  std::shared_ptr<PopoverWindow> popover_;
  std::shared_ptr<OverlayPanel> overlay_;
  std::shared_ptr<DownloadPanel> downloadPanel_;
  std::shared_ptr<audio::AlertPresenter> alerts_;
  std::shared_ptr<DesktopNotificationService> notices_;  // only without a root's
  std::shared_ptr<X11HotkeyService> hotkeys_;
  std::unique_ptr<QtOutputManager> outputManager_;
  std::unique_ptr<ui::popover::MainViewModel> mainView_;
  std::shared_ptr<AppDelegate> delegate_;
  std::unique_ptr<DictationHost> dictationHost_;
  std::shared_ptr<DictationController> dictation_;
  session::SessionStore* sessionStore_ = nullptr;
};

}  // namespace mirel::app
