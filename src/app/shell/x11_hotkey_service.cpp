/*
 * Routes a recording key and a dictation key to the owner's callbacks, through the desktop's
 * shortcuts portal when it is available and through key grabs otherwise. setupHotkeys stores the
 * actions and picks the route, and a portal that refuses the binding leads back to registerGrabs.
 * usingPortal_ records the route and keeps updateDictateHotkey away from the grabs while the
 * portal has the keys. Portal answers are queued to the main thread before they touch the
 * service's state.
 */
#include "app/shell/x11_hotkey_service.h"

#include "platform/desktop/session_type.h"

#include <QGuiApplication>

#include "common/hotkey_names.h"
#include "platform/input/window_manager.h"

namespace mirel::app {

using Keys = platform::input::HotkeyManager;

namespace {
// Qt's platform name is empty until the QGuiApplication exists, so the service has to be
// constructed after it for this test to match.
std::unique_ptr<Keys> openKeys(const char* displayName) {
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) {
    return std::make_unique<Keys>(Keys::WithoutDisplay{});
  }
  return std::make_unique<Keys>(displayName);
}
}  // namespace

X11HotkeyService::X11HotkeyService(std::shared_ptr<NotificationService> notifications, const char* displayName,
                                   std::string portalBus)
    : keysPtr_(openKeys(displayName)), keys_(*keysPtr_), notifications_(std::move(notifications)),
      displayName_(displayName), mainThread_(std::make_unique<QObject>()),
      portal_(std::make_unique<platform::desktop::PortalShortcuts>(std::move(portalBus))) {}

// actions_ and delegateLog_ are declared after portal_ and would be destroyed before it; the
// explicit reset ends the portal while its callbacks' members still exist.
X11HotkeyService::~X11HotkeyService() { portal_.reset(); }

namespace {
// These are the grab counterparts of the triggers handed to the portal in setupHotkeys, so a
// changed chord has to change in both places.
constexpr std::uint32_t kRecordingModifiers = Keys::controlKey | Keys::optionKey;
constexpr std::uint32_t kDictateModifiers = Keys::cmdKey | Keys::optionKey;

// The window manager is asked for only when a display is open; an empty name gives the general
// sentence about another application.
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
  actions_ = std::move(actions);
  dictateEnabled_ = dictateEnabled;
  if (!portal_->available()) {
    registerGrabs();
    return;
  }
  // Set before the answer arrives, so an updateDictateHotkey call in between only stores the flag
  // and makes no grab.
  usingPortal_ = true;
  QObject* main = mainThread_.get();
  // The work is queued even when the caller is already on the main thread. Qt discards calls still
  // pending for an object when it is destroyed, so none runs once mainThread_ is gone.
  auto onMain = [main](std::function<void()> work) {
    QMetaObject::invokeMethod(main, std::move(work), Qt::QueuedConnection);
  };
  platform::desktop::PortalShortcuts::Listener listener;
  listener.key = [this, onMain](const std::string& id, bool pressed) {
    onMain([this, id, pressed] {
      // Recording reacts to the press alone, dictation to press and release. The flag and the
      // handlers are read when the queued work runs, so a change applies to the next key.
      if (id == "record" && pressed && actions_.recordingPressed) actions_.recordingPressed();
      if (id == "dictate" && dictateEnabled_) {
        const auto& key = pressed ? dictation_.pressed : dictation_.released;
        if (key) key();
      }
    });
  };
  listener.bound = [this, onMain](bool ok, const std::map<std::string, std::string>& triggers, const std::string& why) {
    onMain([this, ok, triggers, why] {
      if (!ok) {
        delegateLog_.info("Global shortcuts portal: %s", why);
        // Must be cleared first: registerGrabs calls updateDictateHotkey, which returns early
        // while the flag is set and would leave the dictation key without a grab.
        usingPortal_ = false;
        registerGrabs();
        return;
      }
      // A shortcut the portal reports no trigger for is shown with the built-in chord's name.
      auto shown = [&](const char* id, std::string_view fallback) {
        auto it = triggers.find(id);
        return it == triggers.end() ? common::hotkeyDisplayName(fallback) : it->second;
      };
      const std::string recording = shown("record", common::kRecordingHotkey);
      const std::string dictate = shown("dictate", common::kDictateHotkey);
      delegateLog_.info("Registered the recording hotkey %s and the dictate hotkey %s through the "
                        "desktop's shortcuts portal", recording, dictate);
      if (chordsInUse) chordsInUse(recording, dictate);
    });
  };
  // Both are bound once; dictation switched off only ignores its key.
  portal_->bind({{"record", "Start or stop a recording", "CTRL+ALT+space"},
                 {"dictate", "Hold to dictate into the focused window", "LOGO+ALT+space"}},
                std::move(listener));
}

void X11HotkeyService::pressRecordingKey() {
  if (actions_.recordingPressed) actions_.recordingPressed();
}

void X11HotkeyService::pressDictationKey() {
  if (dictateEnabled_ && dictation_.pressed) dictation_.pressed();
}

void X11HotkeyService::releaseDictationKey() {
  if (dictateEnabled_ && dictation_.released) dictation_.released();
}

void X11HotkeyService::registerGrabs() {
  // The handlers are in place before the register call, so a failure reported during registration
  // reaches its callback. keys_ gets copies of the actions, taken at this moment.
  keys_.onKeyDown = actions_.recordingPressed;
  keys_.onKeyUp = [] {};
  keys_.onRegistrationFailure = actions_.recordingRegistrationFailed;
  keys_.registerRecordingHotkey(Keys::kVK_Space, kRecordingModifiers);
  if (keys_.isRecordingHotkeyRegistered())
    delegateLog_.info("Registered the recording hotkey %s", common::hotkeyDisplayName(common::kRecordingHotkey));
  updateDictateHotkey(dictateEnabled_);
  if (chordsInUse) {
    chordsInUse(common::hotkeyDisplayName(common::kRecordingHotkey), common::hotkeyDisplayName(common::kDictateHotkey));
  }
  if (platform::desktop::waylandSession()) {
    delegateLog_.info("No GlobalShortcuts portal answers: the keys reach only XWayland windows; bind mirel "
                      "--toggle-recording and mirel --toggle-dictation in the desktop's keyboard settings");
  }
}

void X11HotkeyService::updateDictateHotkey(bool dictateEnabled) {
  dictateEnabled_ = dictateEnabled;
  // On the portal route the binding stays, and the key listener checks the flag just stored.
  if (usingPortal_) return;
  if (!dictateEnabled) {
    keys_.unregisterDictateHotkey();
    return;
  }
  // These lambdas look up dictation_ at each key event, so handlers installed after the
  // registration are used too.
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
  // Without a notification service the failure is only logged.
  if (notifications_) {
    notifications_->showNotification("Dictate Hotkey Registration Failed", dictateFailureMessage());
  }
}

}  // namespace mirel::app
