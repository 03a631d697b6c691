#pragma once
// The core's hot-key manager: the recording key goes to the core's
// recording toggle, the dictation key to the shell's dictation. Where the
// desktop offers the GlobalShortcuts portal, both are bound there with
// their preferred triggers (Ctrl+Alt+Space, Super+Alt+Space) and the
// desktop may change them; else, or when the portal refuses, they are X11
// grabs of platform/input. The chords in use go to `chordsInUse` (the views
// show them). A refused dictation key is reported here, with the dictation
// notice; both notices name the chord and, when one runs, the window manager
// (the usual holder of desktop-wide chords).
#include <QObject>
#include <functional>
#include <memory>
#include <string>

#include "app/core/hotkey_manager.h"
#include "app/core/notification_service.h"
#include "base/logging.h"
#include "platform/desktop/portal_shortcuts.h"
#include "platform/input/hotkey_manager.h"

namespace mirel::app {

class X11HotkeyService : public HotkeyManager {
 public:
  struct DictationKeys {
    std::function<void()> pressed, released;
  };

  // On a display-less Qt platform (offscreen, minimal) no X connection is
  // opened: a test run must not take the desktop's keys.
  // `portalBus`: the address of the bus where the shortcuts portal is
  // looked for (empty: the session bus).
  X11HotkeyService(std::shared_ptr<NotificationService> notifications, const char* displayName = nullptr,
                   std::string portalBus = {});
  ~X11HotkeyService() override;

  // Installed by the shell before launch; empty functions ignore the key.
  void setDictationKeys(DictationKeys keys) { dictation_ = std::move(keys); }

  void setupHotkeys(Actions actions, bool dictateEnabled) override;
  void updateDictateHotkey(bool dictateEnabled) override;
  void handleDictateHotkeyRegistrationFailure(std::int32_t status);
  std::string recordingFailureMessage() const override;
  std::string dictateFailureMessage() const;

  // What the keys do, for the application actions (desktops without the
  // shortcuts portal bind a command to their own keys instead).
  void pressRecordingKey();
  void pressDictationKey();
  void releaseDictationKey();

  platform::input::HotkeyManager& keys() { return keys_; }
  bool usesPortal() const { return usingPortal_; }

  // The chords registered, as shown to the user ("Ctrl+Alt+Space" or the
  // desktop's own description); run once registration settled.
  std::function<void(const std::string& recording, const std::string& dictate)> chordsInUse;

 private:
  std::unique_ptr<platform::input::HotkeyManager> keysPtr_;
  platform::input::HotkeyManager& keys_;
  std::shared_ptr<NotificationService> notifications_;
  void registerGrabs();

  DictationKeys dictation_;
  const char* displayName_ = nullptr;
  // The portal's answers come on its thread and are handed to the main one
  // through this object; the portal goes first, so none arrives after it.
  std::unique_ptr<QObject> mainThread_;
  std::unique_ptr<platform::desktop::PortalShortcuts> portal_;
  Actions actions_;
  bool dictateEnabled_ = false;
  bool usingPortal_ = false;
  base::Logger delegateLog_{"AppDelegate"};
};

}  // namespace mirel::app
