/*
 * Connects X key grabs to the owner's callbacks. Registration maps a Carbon key and modifiers to
 * X11 and asks the grabber for them; a status other than 0 goes to that hot key's failure
 * callback. Events travel the other way: the grabber's callback posts a task to the main queue,
 * and the task calls handleHotKeyEvent, which picks the callback by kind and id.
 */
#include "platform/input/hotkey_manager.h"

#include "base/main_queue.h"

namespace mirel::platform::input {

// Only these four keys can become hot keys; another code makes registerHotkey report noKeyCode.
std::optional<unsigned long> x11KeysymForKeyCode(std::uint32_t keyCode) {
  switch (keyCode) {
    case 49: return 0x20;      // space
    case 36: return 0xff0d;    // Return
    case 48: return 0xff09;    // Tab
    case 53: return 0xff1b;    // Escape
    default: return std::nullopt;
  }
}

// Bits combine: 0x1200 (controlKey and shiftKey) gives control | shift. Unknown bits are dropped.
unsigned x11ModifiersFor(std::uint32_t m) {
  unsigned x = 0;
  if (m & HotkeyManager::cmdKey) x |= X11KeyGrabber::mod4;
  if (m & HotkeyManager::shiftKey) x |= X11KeyGrabber::shift;
  if (m & HotkeyManager::optionKey) x |= X11KeyGrabber::mod1;
  if (m & HotkeyManager::controlKey) x |= X11KeyGrabber::control;
  return x;
}

HotkeyManager::HotkeyManager(const char* displayName) : self_(std::make_shared<HotkeyManager*>(this)) {
  std::weak_ptr<HotkeyManager*> weak = self_;
  grabber_ = X11KeyGrabber::open(
      [weak](std::uint32_t id, KeyTransition t) {
        auto queue = base::MainQueue::sharedPointer();
        if (!queue) return;
        const std::uint32_t kind = t == KeyTransition::pressed ? kEventHotKeyPressed : kEventHotKeyReleased;
        queue->post([weak, kind, id] {
          if (auto self = weak.lock()) (*self)->handleHotKeyEvent(kind, id);
        });
      },
      displayName);
  if (!grabber_) log_.error("Cannot open the X display; global hot keys are unavailable");
}

HotkeyManager::HotkeyManager(WithoutDisplay) : self_(std::make_shared<HotkeyManager*>(this)) {}

HotkeyManager::~HotkeyManager() {
  // Goes first so that tasks still queued find no manager. Destroy the manager on the main thread:
  // a running task's lock keeps the pointer alive, not the object it points to.
  self_.reset();
  grabber_.reset();  // ungrabs both keys and stops the reader
}

void HotkeyManager::registerRecordingHotkey(std::uint32_t keyCode, std::uint32_t modifiers) {
  registerHotkey(recordingId, keyCode, modifiers);
}

void HotkeyManager::registerDictateHotkey(std::uint32_t keyCode, std::uint32_t modifiers) {
  registerHotkey(dictateId, keyCode, modifiers);
}

void HotkeyManager::unregisterDictateHotkey() {
  if (grabber_) grabber_->ungrab(dictateId);
}

bool HotkeyManager::isRecordingHotkeyRegistered() const { return grabber_ && grabber_->isGrabbed(recordingId); }
bool HotkeyManager::isDictateHotkeyRegistered() const { return grabber_ && grabber_->isGrabbed(dictateId); }

void HotkeyManager::registerHotkey(std::uint32_t id, std::uint32_t keyCode, std::uint32_t modifiers) {
  // Stays in place without a grabber, so a missing display is reported like any other failure.
  std::int32_t status = noDisplayStatus;
  if (grabber_) {
    auto keysym = x11KeysymForKeyCode(keyCode);
    status = keysym ? grabber_->grab(id, *keysym, x11ModifiersFor(modifiers)) : X11KeyGrabber::noKeyCode;
  }
  if (status == 0) return;
  if (id == recordingId) {
    log_.error("Failed to register recording hotkey with status: %d", status);
    // Runs inside the register call itself, not through the queue, so install the failure
    // callbacks before registering.
    if (onRegistrationFailure) onRegistrationFailure(status);
  } else {
    log_.error("Failed to register dictate hotkey with status: %d", status);
    if (onDictateRegistrationFailure) onDictateRegistrationFailure(status);
  }
}

std::int32_t HotkeyManager::handleHotKeyEvent(std::uint32_t kind, std::uint32_t id) {
  const std::function<void()>* callback = nullptr;
  if (kind == kEventHotKeyPressed) {
    if (id == recordingId) callback = &onKeyDown;
    if (id == dictateId) callback = &onDictateKeyDown;
  } else if (kind == kEventHotKeyReleased) {
    if (id == recordingId) callback = &onKeyUp;
    if (id == dictateId) callback = &onDictateKeyUp;
  }
  if (callback && *callback) (*callback)();
  return 0;
}

}  // namespace mirel::platform::input
