#pragma once
// Passive key grabs on the X root window over a connection of our own, read
// by a thread that blocks on the socket (no polling timer).
//
//   auto grabber = X11KeyGrabber::open([](std::uint32_t id, KeyTransition t) { ... });
//   int status = grabber->grab(1, X11KeyGrabber::keysymSpace, X11KeyGrabber::mod1);
//
// Each grab also takes the Caps Lock and Num Lock variants, so a lit lock
// light does not swallow the key. One press is reported per hold: repeats of
// a held key are dropped (detectable autorepeat), and the release is matched
// by key code alone because the modifier may be lifted before the key.
// The handler runs on the reader thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/logging.h"

namespace mirel::platform::input {

enum class KeyTransition { pressed, released };

class X11KeyGrabber {
 public:
  using Handler = std::function<void(std::uint32_t id, KeyTransition transition)>;

  // X modifier masks and the few key symbols the application grabs.
  static constexpr unsigned shift = 1u << 0;
  static constexpr unsigned control = 1u << 2;
  static constexpr unsigned mod1 = 1u << 3;  // Alt
  static constexpr unsigned mod4 = 1u << 6;  // Super
  static constexpr unsigned long keysymSpace = 0x20;

  // X error code of a grab another client holds.
  static constexpr int badAccess = 10;
  // Status of a grab that could not be attempted (no key code for the symbol).
  static constexpr int noKeyCode = -1;

  // Null when no X server can be reached (display name null: $DISPLAY).
  // Should the server go away, the reader thread ends with one log line
  // instead of letting Xlib end the process from it.
  static std::unique_ptr<X11KeyGrabber> open(Handler handler, const char* displayName = nullptr);
  ~X11KeyGrabber();
  X11KeyGrabber(const X11KeyGrabber&) = delete;
  X11KeyGrabber& operator=(const X11KeyGrabber&) = delete;

  // Grabs keysym+modifiers under `id` (replacing an earlier grab of that id).
  // Returns 0, or the X error code when the server refused (badAccess when
  // another client holds the combination); nothing stays grabbed on failure.
  int grab(std::uint32_t id, unsigned long keysym, unsigned modifiers);
  void ungrab(std::uint32_t id);
  bool isGrabbed(std::uint32_t id) const;
  bool detectableAutoRepeat() const { return detectableAutoRepeat_; }

 private:
  struct Impl;
  explicit X11KeyGrabber(std::unique_ptr<Impl> impl);
  void readLoop();
  void wakeReader();

  std::unique_ptr<Impl> impl_;
  bool detectableAutoRepeat_ = false;
  std::thread reader_;
  base::Logger log_{"HotkeyManager"};
};

}  // namespace mirel::platform::input
