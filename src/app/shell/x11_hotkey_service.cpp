#include "app/shell/x11_hotkey_service.h"

#include <QGuiApplication>

#include "common/hotkey_names.h"
#include "platform/input/window_manager.h"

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
    : keysPtr_(openKeys(displayName)), keys_(*keysPtr_), notifications_(std::move(notifications)),
      displayName_(displayName) {}

namespace {
constexpr std::uint32_t kRecordingModifiers = Keys::controlKey | Keys::optionKey;
constexpr std::uint32_t kDictateModifiers = Keys::cmdKey | Keys::optionKey;

std::string failureMessage(std::string_view what, std::string_view chord, const char* displayName, bool hasDisplay) {
  std::string text = "Could not register the " + std::string(what) + " (" + common::hotkeyDisplayName(chord) + ").";
  const std::string manager = hasDisplay ? platform::input::windowManagerName(displayName) : std::string();
  if (!manager.empty()) return text + " It is probably taken by the window manager (" + manager + ").";
  return text + " It may be in use by another application.";
}
}  // namespace

std::string X11HotkeyService::recordingFailureMessage() const {
  return failureMessage("global hotkey", common::kRecordingHotkey, displayName_, keys_.hasDisplay());
}

std::string X11HotkeyService::dictateFailureMessage() const {
  return failureMessage("dictate hotkey", common::kDictateHotkey, displayName_, keys_.hasDisplay());
}

void X11HotkeyService::setupHotkeys(Actions actions, bool dictateEnabled) {
  keys_.onKeyDown = actions.recordingPressed;
  keys_.onKeyUp = [] {};
  keys_.onRegistrationFailure = actions.recordingRegistrationFailed;
  keys_.registerRecordingHotkey(Keys::kVK_Space, kRecordingModifiers);
  if (keys_.isRecordingHotkeyRegistered())
    delegateLog_.info("Registered the recording hotkey %s", common::hotkeyDisplayName(common::kRecordingHotkey));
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
  keys_.registerDictateHotkey(Keys::kVK_Space, kDictateModifiers);
  if (keys_.isDictateHotkeyRegistered())
    delegateLog_.info("Registered the dictate hotkey %s", common::hotkeyDisplayName(common::kDictateHotkey));
}

void X11HotkeyService::handleDictateHotkeyRegistrationFailure(std::int32_t status) {
  delegateLog_.error("Dictate hotkey registration failed with status: %d", status);
  if (notifications_) {
    notifications_->showNotification("Dictate Hotkey Registration Failed", dictateFailureMessage());
  }
}

}  // namespace mirel::app
