/*
 * Holds Space with a modifier mask on a separate X connection, since X refuses a key grab only
 * when another client has it. Failure arrives as an X error, which a temporary handler records in
 * place of Xlib's default handler, which exits the process.
 */
#include "x_grab_elsewhere.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace mirel::test {

namespace {
int caught = 0;
int catchError(Display*, XErrorEvent* e) {
  caught = e->error_code;
  return 0;
}
Display* dpy(void* d) { return static_cast<Display*>(d); }
}  // namespace

OtherXClient::OtherXClient() : display_(XOpenDisplay(nullptr)) {}
OtherXClient::~OtherXClient() {
  if (display_) XCloseDisplay(dpy(display_));
}

bool OtherXClient::grab(unsigned modifiers) {
  if (!display_) return false;
  auto old = XSetErrorHandler(catchError);
  caught = 0;
  XGrabKey(dpy(display_), XKeysymToKeycode(dpy(display_), XK_space), modifiers, DefaultRootWindow(dpy(display_)),
           False, GrabModeAsync, GrabModeAsync);
  // Waits for the server's answer, so a refusal reaches catchError before the old handler returns.
  XSync(dpy(display_), False);
  XSetErrorHandler(old);
  return caught == 0;
}

void OtherXClient::ungrab(unsigned modifiers) {
  XUngrabKey(dpy(display_), XKeysymToKeycode(dpy(display_), XK_space), modifiers, DefaultRootWindow(dpy(display_)));
  XSync(dpy(display_), False);
}

}  // namespace mirel::test
