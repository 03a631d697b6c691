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
#include <functional>
#include <memory>

#include "app/core/app_delegate.h"
#include "app/core/desktop_notification_service.h"
#include "app/core/dictation_controller.h"
#include "app/shell/desktop_file_chooser.h"
#include "app/shell/desktop_appearance.h"
#include "app/shell/download_panel.h"
#include "app/shell/overlay_panel.h"
#include "app/shell/popover_window.h"
#include "app/shell/qt_alert_presenter.h"
#include "app/shell/qt_output_manager.h"
#include "app/shell/settings_window.h"
#include "app/shell/tray_status_item.h"
#include "app/shell/x11_hotkey_service.h"
#include "platform/update/updater_controller.h"
#include "ui/popover/menu_bar_view_model.h"
#include "ui/popover/model_catalogue.h"
#include "ui/popover/popover_keys.h"
#include "ui/popover/session/retranscription_status.h"
#include "ui/shared/settings_opener.h"

namespace mirel::app {

class DesktopShell {
 public:
  explicit DesktopShell(AppDelegate::Dependencies dependencies = {});
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  void applicationDidFinishLaunching();
  // "toggle-recording": what the recording key does; "toggle-dictation":
  // the dictation key as a toggle (the first starts, the second stops and
  // pastes), for desktops whose shortcut settings run a command per press.
  void runApplicationAction(const std::string& name);
  // Quit as the popover's Quit or a termination signal asks: the core first
  // finishes the audio Stop started, and on a full disk asks the user.
  // `quitNow` ends the event loop.
  void requestQuit(std::function<void()> quitNow);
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
  SettingsWindow& settingsWindow() { return *settingsWindow_; }
  // The settings window installs its hook here.
  ui::shared::SettingsOpener& settingsOpener() { return settingsOpener_; }
  // Null until the status item is set up.
  ui::popover::MenuBarViewModel* mainView() { return mainView_.get(); }
  // The new-session sheet's language model; set before the status item is set up.
  void setMetadataGenerator(transcription::MetadataGenerator* generator) { metadataGenerator_ = generator; }
  // The popover's AI tasks ask this service; set before launching. None:
  // every task reports the model as not available.
  void setGenerationService(std::shared_ptr<llm::GenerationService> service) { generation_ = std::move(service); }
  // The speaker menus' voice profiles; before launching finishes.
  void setVoiceProfileStore(speakers::VoiceProfileStore* store) { voiceProfiles_ = store; }

 private:
  void setUpPopover();

  base::SettingsStore& settings_;
  base::EventBus& bus_;
  platform::update::UpdaterController updater_;
  std::shared_ptr<UpdaterController> inertUpdater_;
  std::shared_ptr<TrayStatusItem> statusItem_;
  std::unique_ptr<DesktopAppearance> appearance_;
  std::shared_ptr<PopoverWindow> popover_;
  std::shared_ptr<OverlayPanel> overlay_;
  std::shared_ptr<DownloadPanel> downloadPanel_;
  std::shared_ptr<audio::AlertPresenter> alerts_;
  std::shared_ptr<DesktopNotificationService> notices_;  // only without a root's
  std::shared_ptr<X11HotkeyService> hotkeys_;
  std::unique_ptr<QtOutputManager> outputManager_;
  std::unique_ptr<SettingsWindow> settingsWindow_;
  ui::shared::SettingsOpener settingsOpener_;
  base::ScopedObserver openModelsSettings_;
  std::unique_ptr<ui::popover::ModelManagerCatalogue> catalogue_;
  transcription::TranscriptionService* transcriptionService_ = nullptr;
  std::unique_ptr<ui::popover::TranscriptionServiceStatus> retranscription_;
  std::unique_ptr<ui::popover::TranscriptionServiceRetranscriber> newSessionRetranscriber_;
  std::unique_ptr<DesktopAudioFileChooser> fileChooser_;
  transcription::MetadataGenerator* metadataGenerator_ = nullptr;
  std::unique_ptr<ui::popover::MenuBarViewModel> mainView_;
  std::unique_ptr<ui::popover::PopoverKeys> popoverKeys_;
  std::shared_ptr<AppDelegate> delegate_;
  std::unique_ptr<DictationHost> dictationHost_;
  std::shared_ptr<DictationController> dictation_;
  session::SessionStore* sessionStore_ = nullptr;
  transcription::ModelManager* modelManager_ = nullptr;
  audio::AudioSourceManager* audioSources_ = nullptr;
  base::MainQueue* mainQueue_ = nullptr;
  base::TaskPool* taskPool_ = nullptr;
  std::shared_ptr<llm::GenerationService> generation_;
  speakers::VoiceProfileStore* voiceProfiles_ = nullptr;
  std::shared_ptr<speakers::SpeakerDiarizationService> diarization_;
};

}  // namespace mirel::app
