#include "platform/input/paste_keystroke.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <memory>

namespace mirel::platform::input {

namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

bool hasXTest(Display* d) {
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  return XTestQueryExtension(d, &eventBase, &errorBase, &major, &minor) == True;
}

}  // namespace

bool xtestAvailable(const char* displayName) {
  DisplayPtr d(XOpenDisplay(displayName));
  return d && hasXTest(d.get());
}

bool postPasteKeystroke(const char* displayName) {
  DisplayPtr d(XOpenDisplay(displayName));
  if (!d || !hasXTest(d.get())) return false;
  KeyCode control = XKeysymToKeycode(d.get(), XK_Control_L);
  KeyCode v = XKeysymToKeycode(d.get(), XK_v);
  if (control == 0 || v == 0) return false;
  XTestFakeKeyEvent(d.get(), control, True, CurrentTime);
  XTestFakeKeyEvent(d.get(), v, True, CurrentTime);
  XTestFakeKeyEvent(d.get(), v, False, CurrentTime);
  XTestFakeKeyEvent(d.get(), control, False, CurrentTime);
  // The events must reach the server before the connection closes.
  XSync(d.get(), False);
  return true;
}

}  // namespace mirel::platform::input
