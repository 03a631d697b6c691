#pragma once
// The core's hot-key manager over the X11 grabs of platform/input: the
// recording key (Ctrl+Alt+Space) goes to the core's recording toggle, the
// dictation key (Super+Alt+Space) to the shell's dictation. A refused
// dictation key is reported here, with the dictation notice; both notices
// name the chord and, when one runs, the window manager (the usual holder
// of desktop-wide chords).
#include <functional>
#include <memory>
#include <string>

#include "app/core/hotkey_manager.h"
#include "app/core/notification_service.h"
#include "base/logging.h"
#include "platform/input/hotkey_manager.h"

namespace mirel::app {

class X11HotkeyService : public HotkeyManager {
 public:
  struct DictationKeys {
    std::function<void()> pressed, released;
  };

  // On a display-less Qt platform (offscreen, minimal) no X connection is
  // opened: a test run must not take the desktop's keys.
  X11HotkeyService(std::shared_ptr<NotificationService> notifications, const char* displayName = nullptr);

  // Installed by the shell before launch; empty functions ignore the key.
  void setDictationKeys(DictationKeys keys) { dictation_ = std::move(keys); }

  void setupHotkeys(Actions actions, bool dictateEnabled) override;
  void updateDictateHotkey(bool dictateEnabled) override;
  void handleDictateHotkeyRegistrationFailure(std::int32_t status);
  std::string recordingFailureMessage() const override;
  std::string dictateFailureMessage() const;

  platform::input::HotkeyManager& keys() { return keys_; }

 private:
  std::unique_ptr<platform::input::HotkeyManager> keysPtr_;
  platform::input::HotkeyManager& keys_;
  std::shared_ptr<NotificationService> notifications_;
  DictationKeys dictation_;
  const char* displayName_ = nullptr;
  base::Logger delegateLog_{"AppDelegate"};
};

}  // namespace mirel::app
