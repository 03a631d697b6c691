#pragma once
// Test helpers on the X server of the GUI fixture: keys pressed through XTest
// (as a keyboard would), a focused window that records the keys it receives,
// and a wait that lets the main queue run until a condition holds.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/manual_main_queue.h"

using Display = struct _XDisplay;

namespace mirel::test {

class XDesktop {
 public:
  // Null (and the test should skip) when $DISPLAY does not answer.
  static std::unique_ptr<XDesktop> open();
  ~XDesktop();

  void press(const char* keysymName);
  void release(const char* keysymName);
  void setNumLock(bool on);
  bool numLockOn();
  // Another client's passive grab of keysym+modifiers on the root window.
  int grabElsewhere(const char* keysymName, unsigned modifiers);
  void ungrabElsewhere(const char* keysymName, unsigned modifiers);
  Display* display() const { return display_; }

 private:
  explicit XDesktop(Display* d) : display_(d) {}
  Display* display_;
};

// A mapped, focused window that records each key press as "<keysym>" with
// "C-" for Control held and, on keys other than modifiers, "S-" for Shift
// held: "C-v", "C-Shift_L" then "C-S-v". Given a
// WM_CLASS, it carries one; with `focusChild`, the focus goes to a child
// window inside it (as toolkits do) that records the keys instead.
class FocusedWindow {
 public:
  FocusedWindow(const char* resName = nullptr, const char* resClass = nullptr, bool focusChild = false);
  ~FocusedWindow();
  // Collects the key presses that arrived so far (waits up to `wait`).
  std::vector<std::string> keys(std::chrono::milliseconds wait);

 private:
  Display* display_;
  unsigned long window_;
  unsigned long child_ = 0;
};

// Runs the queue's posted work until `done` is true; false after `limit`.
bool runUntil(base::ManualMainQueue& queue, const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace mirel::test
