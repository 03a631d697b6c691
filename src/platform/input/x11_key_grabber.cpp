/*
 * Turns key chords held by this client on the X root window into one pressed and one released
 * report per hold. Callers run grab and ungrab on their own threads while reader_ runs readLoop on
 * the same connection, so once the reader has started, impl_->mutex guards the shared display and
 * the grabs map. A byte in wakePipe brings the reader out of poll, either to look at events Xlib
 * has already queued or to notice stopping. open installs the process-wide handlers before it
 * connects, and the destructor joins the reader before it closes the display.
 */
#include "platform/input/x11_key_grabber.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <vector>

namespace mirel::platform::input {

namespace {

// Xlib reports errors through one process-wide handler. A thread that expects
// an error on its own connection sets a trap; everything else goes to the
// handler that was installed before ours.
struct ErrorTrap {
  Display* display = nullptr;
  // X error codes start at 1, so 0 means that nothing was refused.
  int firstError = 0;
};
// Per thread, because Xlib calls the handler on the thread that reads the error, which for a grab
// is the one waiting in XSync.
thread_local ErrorTrap* activeTrap = nullptr;
XErrorHandler previousHandler = nullptr;
std::once_flag handlerOnce;

// Keeps the first code only, since one refused chord can raise up to four errors, one for each
// lock variant.
int trapErrors(Display* display, XErrorEvent* event) {
  if (activeTrap && activeTrap->display == display) {
    if (activeTrap->firstError == 0) activeTrap->firstError = event->error_code;
    return 0;
  }
  return previousHandler ? previousHandler(display, event) : 0;
}

// Xlib's default ends the process with exit() from whichever thread noticed,
// while other threads still run: the static destructors then crash. Ours
// does nothing; the exit handler set on each connection makes Xlib return.
int noteIOError(Display*) { return 0; }

// The modifier map has 8 rows of max_keypermod key codes, and the row number is the modifier's
// bit: Num Lock in row 4 gives 1 << 4 = 16, Mod2Mask. Unused slots hold 0, so a keyboard without
// Num Lock must skip the search or it would match them.
unsigned numLockMask(Display* display) {
  unsigned mask = 0;
  KeyCode numLock = XKeysymToKeycode(display, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return 0;
  for (int mod = 0; mod < 8 && numLock != 0; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[mod * map->max_keypermod + k] == numLock) mask = 1u << mod;
    }
  }
  XFreeModifiermap(map);
  return mask;
}

}  // namespace

struct X11KeyGrabber::Impl {
  struct Grab {
    KeyCode keycode = 0;
    unsigned modifiers = 0;
    bool down = false;
  };

  Display* display = nullptr;
  Window root = 0;
  unsigned numLock = 0;
  Handler handler;
  int wakePipe[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  // Atomic because the exit handler sets it on whichever thread was inside Xlib, while the reader
  // tests it without the mutex.
  std::atomic<bool> broken{false};  // the server went away
  mutable std::mutex mutex;  // every Xlib call on `display`, and `grabs`
  std::map<std::uint32_t, Grab> grabs;

  // The server compares modifiers exactly, so each lock state needs its own grab. With mod1 (8),
  // LockMask (2) and Num Lock on 16, the masks are 8, 10, 24 and 26. When numLock is 0 the last
  // two repeat the first two.
  std::array<unsigned, 4> variants(unsigned modifiers) const {
    return {modifiers, modifiers | LockMask, modifiers | numLock, modifiers | LockMask | numLock};
  }

  // The caller holds the mutex. Releasing a variant that was never obtained has no effect, so this
  // also cleans up a partly refused grab.
  void ungrabLocked(const Grab& g) {
    for (unsigned m : variants(g.modifiers)) XUngrabKey(display, g.keycode, m, root);
  }
};

std::unique_ptr<X11KeyGrabber> X11KeyGrabber::open(Handler handler, const char* displayName) {
  // A second installation would store trapErrors as its own previousHandler, and a forwarded error
  // would then recurse without end.
  std::call_once(handlerOnce, [] {
    previousHandler = XSetErrorHandler(trapErrors);
    XSetIOErrorHandler(noteIOError);
  });
  Display* display = XOpenDisplay(displayName);
  if (!display) return nullptr;
  auto impl = std::make_unique<Impl>();
  // The Impl stays at this address when the unique_ptr moves into the grabber, so the pointer
  // given to Xlib remains valid.
  XSetIOErrorExitHandler(
      display,
      [](Display*, void* data) { static_cast<Impl*>(data)->broken = true; },
      impl.get());
  impl->display = display;
  impl->root = DefaultRootWindow(display);
  impl->numLock = numLockMask(display);
  impl->handler = std::move(handler);
  // Non-blocking, so the reader can empty the pipe until read fails, and a full pipe cannot stall
  // a caller.
  if (::pipe2(impl->wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    XCloseDisplay(display);
    return nullptr;
  }
  return std::unique_ptr<X11KeyGrabber>(new X11KeyGrabber(std::move(impl)));
}

X11KeyGrabber::X11KeyGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  Bool supported = False;
  XkbSetDetectableAutoRepeat(impl_->display, True, &supported);
  detectableAutoRepeat_ = supported == True;
  if (!detectableAutoRepeat_) {
    log_.warning("Detectable key repeat is not supported; held keys rely on the repeat filter");
  }
  // Started in the body, when log_, which is declared after reader_, has already been constructed.
  reader_ = std::thread([this] { readLoop(); });
}

X11KeyGrabber::~X11KeyGrabber() {
  impl_->stopping = true;
  wakeReader();
  if (reader_.joinable()) reader_.join();
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& [id, g] : impl_->grabs) impl_->ungrabLocked(g);
    XCloseDisplay(impl_->display);
  }
  ::close(impl_->wakePipe[0]);
  ::close(impl_->wakePipe[1]);
}

void X11KeyGrabber::wakeReader() {
  char c = 1;
  [[maybe_unused]] auto n = ::write(impl_->wakePipe[1], &c, 1);
}

int X11KeyGrabber::grab(std::uint32_t id, unsigned long keysym, unsigned modifiers) {
  int status = 0;
  {
    std::lock_guard lock(impl_->mutex);
    Display* d = impl_->display;
    // The old grab goes first, so if the new one fails the id is left with no grab at all.
    if (auto it = impl_->grabs.find(id); it != impl_->grabs.end()) {
      impl_->ungrabLocked(it->second);
      impl_->grabs.erase(it);
    }
    KeyCode keycode = XKeysymToKeycode(d, keysym);
    if (keycode == 0) {
      status = noKeyCode;
    } else {
      // The server answers a refused grab asynchronously; XSync waits for
      // the answer while the trap collects it.
      ErrorTrap trap{d, 0};
      activeTrap = &trap;
      Impl::Grab g{keycode, modifiers, false};
      for (unsigned m : impl_->variants(modifiers)) {
        XGrabKey(d, keycode, m, impl_->root, False, GrabModeAsync, GrabModeAsync);
      }
      XSync(d, False);
      if (trap.firstError != 0) {
        // Some variants may have been accepted before another was refused. The second XSync runs
        // with the trap still set, so late errors also end there.
        impl_->ungrabLocked(g);
        XSync(d, False);
        status = trap.firstError;
      } else {
        impl_->grabs[id] = g;
      }
      activeTrap = nullptr;
    }
  }
  // XSync may have read events off the socket that the reader has not seen.
  wakeReader();
  return status;
}

void X11KeyGrabber::ungrab(std::uint32_t id) {
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->grabs.find(id);
    if (it == impl_->grabs.end()) return;
    impl_->ungrabLocked(it->second);
    impl_->grabs.erase(it);
    XSync(impl_->display, False);
  }
  wakeReader();
}

bool X11KeyGrabber::isGrabbed(std::uint32_t id) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->grabs.count(id) != 0;
}

void X11KeyGrabber::readLoop() {
  Display* d = impl_->display;
  // LockMask is left out and Num Lock is removed below, as are the mouse button bits: state 26
  // (mod1 8, Caps 2, Num 16) compares as 8.
  const unsigned relevant = ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;
  pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {impl_->wakePipe[0], POLLIN, 0}};
  std::vector<std::pair<std::uint32_t, KeyTransition>> found;
  while (!impl_->stopping) {
    {
      std::lock_guard lock(impl_->mutex);
      // Xlib's own queue must be emptied before poll, which sees only the socket and would sleep
      // over events already read.
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type != KeyPress && ev.type != KeyRelease) continue;
        const KeyCode keycode = static_cast<KeyCode>(ev.xkey.keycode);
        const unsigned mods = ev.xkey.state & relevant & ~impl_->numLock;
        for (auto& [id, g] : impl_->grabs) {
          if (g.keycode != keycode) continue;
          if (ev.type == KeyPress && g.modifiers == mods && !g.down) {
            g.down = true;
            found.emplace_back(id, KeyTransition::pressed);
            break;
          }
          if (ev.type == KeyRelease && g.down) {
            g.down = false;
            found.emplace_back(id, KeyTransition::released);
            break;
          }
        }
      }
    }
    // Called with the mutex released, so a handler may call grab or ungrab without deadlocking on
    // its own thread.
    for (auto& [id, t] : found) impl_->handler(id, t);
    found.clear();
    if (impl_->broken) {
      log_.error("The connection to the X server broke; global hot keys are gone");
      break;
    }
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      char buf[64];
      while (::read(impl_->wakePipe[0], buf, sizeof buf) > 0) {
      }
    }
  }
}

}  // namespace mirel::platform::input
