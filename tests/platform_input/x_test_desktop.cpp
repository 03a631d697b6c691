/*
 * Plays the keyboard, a rival client and the focused application for tests on a real X server.
 * XDesktop injects key events and takes grabs on one connection, while FocusedWindow opens its
 * own, takes the focus and turns the key presses it receives into short strings. XDesktop's
 * requests end in XSync, so the server has processed them when the call returns. Keys held down
 * and Num Lock are state of the server, so a press needs its release. runUntil drives the main
 * queue by hand while a test waits.
 */
#include "x_test_desktop.h"

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <stdexcept>
#include <thread>

namespace mirel::test {

namespace {
// Goes from name to keysym to key code. An unknown name and a key missing from the keyboard both
// end as 0, which is not a valid key code, and throw.
KeyCode keycodeOf(Display* d, const char* name) {
  KeySym sym = XStringToKeysym(name);
  KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
  if (code == 0) throw std::runtime_error(std::string("no key code for ") + name);
  return code;
}

// The map is a flat table of eight rows, one per modifier, with max_keypermod key codes each. Num
// Lock found in row 4 gives 1 << 4 = 16. Unused slots hold 0, so the `numLock &&` test keeps a
// keyboard without the key from matching them.
unsigned numLockMask(Display* d) {
  KeyCode numLock = XKeysymToKeycode(d, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(d);
  unsigned mask = 0;
  for (int mod = 0; mod < 8; ++mod)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (numLock && map->modifiermap[mod * map->max_keypermod + k] == numLock) mask = 1u << mod;
  XFreeModifiermap(map);
  return mask;
}

// Xlib's default error handler ends the process; this one keeps the code for grabElsewhere() to
// return.
int caughtError = 0;
int catchError(Display*, XErrorEvent* e) {
  caughtError = e->error_code;
  return 0;
}
}  // namespace

std::unique_ptr<XDesktop> XDesktop::open() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  return std::unique_ptr<XDesktop>(new XDesktop(d));
}

XDesktop::~XDesktop() { XCloseDisplay(display_); }

void XDesktop::press(const char* name) {
  XTestFakeKeyEvent(display_, keycodeOf(display_, name), True, CurrentTime);
  XSync(display_, False);
}

void XDesktop::release(const char* name) {
  XTestFakeKeyEvent(display_, keycodeOf(display_, name), False, CurrentTime);
  XSync(display_, False);
}

void XDesktop::setNumLock(bool on) {
  unsigned mask = numLockMask(display_);
  if (mask == 0) throw std::runtime_error("Num_Lock is not a modifier on this server");
  // The first mask selects which locks may change and the second gives their new value, so other
  // locks such as Caps Lock stay as they are.
  XkbLockModifiers(display_, XkbUseCoreKbd, mask, on ? mask : 0);
  XSync(display_, False);
}

bool XDesktop::numLockOn() {
  XkbStateRec state{};
  XkbGetState(display_, XkbUseCoreKbd, &state);
  return (state.locked_mods & numLockMask(display_)) != 0;
}

int XDesktop::grabElsewhere(const char* name, unsigned modifiers) {
  auto old = XSetErrorHandler(catchError);
  caughtError = 0;
  XGrabKey(display_, keycodeOf(display_, name), modifiers, DefaultRootWindow(display_), False, GrabModeAsync,
           GrabModeAsync);
  // XGrabKey has no reply, so a refusal shows up only later. The sync brings it in while
  // catchError is still installed.
  XSync(display_, False);
  XSetErrorHandler(old);
  return caughtError;
}

void XDesktop::ungrabElsewhere(const char* name, unsigned modifiers) {
  XUngrabKey(display_, keycodeOf(display_, name), modifiers, DefaultRootWindow(display_));
  XSync(display_, False);
}

FocusedWindow::FocusedWindow(const char* resName, const char* resClass, bool focusChild)
    : display_(XOpenDisplay(nullptr)) {
  if (!display_) throw std::runtime_error("no X display");
  window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 100, 100, 200, 100, 0, 0, 0);
  if (resName || resClass) {
    XClassHint hint{const_cast<char*>(resName ? resName : ""), const_cast<char*>(resClass ? resClass : "")};
    XSetClassHint(display_, window_, &hint);
  }
  if (focusChild) {
    child_ = XCreateSimpleWindow(display_, window_, 10, 10, 50, 50, 0, 0, 0);
    XSelectInput(display_, child_, KeyPressMask);
    XMapWindow(display_, child_);
  }
  // Events are selected before mapping; otherwise the MapNotify awaited below could be missed and
  // the loop would not end.
  XSelectInput(display_, window_, KeyPressMask | StructureNotifyMask);
  XMapWindow(display_, window_);
  XEvent ev;
  do XNextEvent(display_, &ev);
  while (ev.type != MapNotify || ev.xmap.window != window_);
  // Focus may be set only on a viewable window, or the server answers BadMatch. The child was
  // mapped earlier and becomes viewable together with its parent.
  XSetInputFocus(display_, child_ ? child_ : window_, RevertToPointerRoot, CurrentTime);
  XSync(display_, False);
}

FocusedWindow::~FocusedWindow() {
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

// Runs for the whole wait even after keys have arrived, so an unexpected extra key is seen too.
std::vector<std::string> FocusedWindow::keys(std::chrono::milliseconds wait) {
  std::vector<std::string> out;
  auto deadline = std::chrono::steady_clock::now() + wait;
  do {
    while (XPending(display_) > 0) {
      XEvent ev;
      XNextEvent(display_, &ev);
      if (ev.type != KeyPress) continue;
      // Level 0 gives the unshifted name, so Shift shows only as a prefix: "S-v", not "V".
      KeySym sym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(ev.xkey.keycode), 0, 0);
      const char* name = XKeysymToString(sym);
      std::string key = name ? name : "?";
      if (key.rfind("Control", 0) == 0) continue;  // the modifier's own press
      // The state holds the modifiers that were down before this press. A modifier key gets no
      // "S-" of its own.
      const bool shifted = (ev.xkey.state & ShiftMask) && !IsModifierKey(sym);
      out.push_back(std::string(ev.xkey.state & ControlMask ? "C-" : "") + (shifted ? "S-" : "") + key);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return out;
}

// The queue runs before each check because the condition usually depends on what its tasks did.
// Even with a limit of zero there is one full attempt.
bool runUntil(base::ManualMainQueue& queue, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    queue.runPending();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace mirel::test
