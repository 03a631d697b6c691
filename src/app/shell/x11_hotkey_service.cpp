#include "app/shell/x11_hotkey_service.h"

#include <QGuiApplication>

namespace mirel::app {

using Keys = platform::input::HotkeyManager;

namespace {
std::unique_ptr<Keys> openKeys(const char* displayName) {
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) {
    return std::make_unique<Keys>(Keys::WithoutDisplay{});
  }
  return std::make_unique<Keys>(displayName);
}
}  // namespace

X11HotkeyService::X11HotkeyService(std::shared_ptr<NotificationService> notifications, const char* displayName)
    : keysPtr_(openKeys(displayName)), keys_(*keysPtr_), notifications_(std::move(notifications)) {}

void X11HotkeyService::setupHotkeys(Actions actions, bool dictateEnabled) {
  keys_.onKeyDown = actions.recordingPressed;
  keys_.onKeyUp = [] {};
  keys_.onRegistrationFailure = actions.recordingRegistrationFailed;
  keys_.registerRecordingHotkey(Keys::kVK_Space, Keys::optionKey);
  updateDictateHotkey(dictateEnabled);
}

void X11HotkeyService::updateDictateHotkey(bool dictateEnabled) {
  if (!dictateEnabled) {
    keys_.unregisterDictateHotkey();
    return;
  }
  keys_.onDictateKeyDown = [this] {
    if (dictation_.pressed) dictation_.pressed();
  };
  keys_.onDictateKeyUp = [this] {
    if (dictation_.released) dictation_.released();
  };
  keys_.onDictateRegistrationFailure = [this](std::int32_t status) { handleDictateHotkeyRegistrationFailure(status); };
  keys_.registerDictateHotkey(Keys::kVK_Space, Keys::controlKey);
}

void X11HotkeyService::handleDictateHotkeyRegistrationFailure(std::int32_t status) {
  delegateLog_.error("Dictate hotkey registration failed with status: %d", status);
  if (notifications_) {
    notifications_->showNotification(
        "Dictate Hotkey Registration Failed",
        "Could not register the dictate hotkey (Ctrl Space). It may be in use by another application.");
  }
}

}  // namespace mirel::app
