#pragma once
// The two global hot keys: Alt+Space toggles a recording (id 1) and
// Control+Space, held, dictates (id 2). Knows nothing of either activity: the
// owner installs callbacks and decides what the keys do. Keys and modifiers
// are given in the Carbon codes the application speaks (key 49 = Space,
// optionKey 0x800, controlKey 0x1000) and mapped to X11 here.
//
// Events come from the X reader thread and are handed to the main queue;
// every callback runs on the main thread. Without an X server every
// registration fails with status -1.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/logging.h"
#include "platform/input/x11_key_grabber.h"

namespace mirel::platform::input {

class HotkeyManager {
 public:
  // Carbon event kinds and modifier bits kept by the dispatch table.
  static constexpr std::uint32_t kEventHotKeyPressed = 5;
  static constexpr std::uint32_t kEventHotKeyReleased = 6;
  static constexpr std::uint32_t cmdKey = 0x100, shiftKey = 0x200, optionKey = 0x800, controlKey = 0x1000;
  static constexpr std::uint32_t kVK_Space = 49;
  static constexpr std::uint32_t recordingId = 1, dictateId = 2;
  static constexpr std::int32_t noDisplayStatus = -1;

  // Opens the X connection ($DISPLAY, or `displayName`).
  explicit HotkeyManager(const char* displayName = nullptr);
  // Without any X connection: every registration fails with status -1.
  struct WithoutDisplay {};
  explicit HotkeyManager(WithoutDisplay);
  ~HotkeyManager();
  HotkeyManager(const HotkeyManager&) = delete;
  HotkeyManager& operator=(const HotkeyManager&) = delete;

  std::function<void()> onKeyDown, onKeyUp;
  std::function<void(std::int32_t)> onRegistrationFailure;
  std::function<void()> onDictateKeyDown, onDictateKeyUp;
  std::function<void(std::int32_t)> onDictateRegistrationFailure;

  void registerRecordingHotkey(std::uint32_t keyCode, std::uint32_t modifiers);
  void registerDictateHotkey(std::uint32_t keyCode, std::uint32_t modifiers);
  void unregisterDictateHotkey();
  bool isRecordingHotkeyRegistered() const;
  bool isDictateHotkeyRegistered() const;

  // The dispatch of one hot-key event (kind 5 pressed, 6 released). Returns
  // 0: every well-formed event counts as handled, also when nothing runs.
  std::int32_t handleHotKeyEvent(std::uint32_t kind, std::uint32_t id);

  bool hasDisplay() const { return grabber_ != nullptr; }

 private:
  void registerHotkey(std::uint32_t id, std::uint32_t keyCode, std::uint32_t modifiers);

  std::unique_ptr<X11KeyGrabber> grabber_;
  std::shared_ptr<HotkeyManager*> self_;  // queued events hold it weakly
  base::Logger log_{"HotkeyManager"};
};

// The X key symbol for a Carbon virtual key code, or absent when unmapped.
std::optional<unsigned long> x11KeysymForKeyCode(std::uint32_t keyCode);
// X modifier mask for Carbon modifier bits.
unsigned x11ModifiersFor(std::uint32_t carbonModifiers);

}  // namespace mirel::platform::input
