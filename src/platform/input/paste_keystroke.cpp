/*
 * Picks the paste chord for the focused window and types it. focusedWindowClass reads the window's
 * class, pasteChordFor looks it up in two terminal tables and falls back to Control+V, and
 * postPasteKeystroke sends the keys. Each call that needs the X server opens its own connection
 * and closes it on return, so no state is shared, but the focus may move between looking up the
 * class and typing.
 */
#include "platform/input/paste_keystroke.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <vector>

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

// The lambda takes unsigned char because tolower is undefined for negative values, which bytes
// above 127 can be as plain char.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Terminal emulators by WM_CLASS part, lower case.
constexpr std::array<std::string_view, 4> kShiftInsertTerminals = {"xterm", "uxterm", "urxvt", "rxvt"};
// Keep the size equal to the number of names: a spare slot would be an empty name and match a
// window whose name or class part is empty.
constexpr std::array<std::string_view, 26> kControlShiftVTerminals = {
    "gnome-terminal", "gnome-terminal-server", "org.gnome.console", "kgx", "org.gnome.ptyxis", "konsole",
    "xfce4-terminal", "mate-terminal", "lxterminal", "qterminal", "terminator", "tilix", "alacritty",
    "kitty", "foot", "wezterm", "org.wezfurlong.wezterm", "terminology", "guake", "tilda", "sakura",
    "st", "st-256color", "deepin-terminal", "io.elementary.terminal", "cool-retro-term"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, const WindowClass& w) {
  const std::string name = lower(w.name), klass = lower(w.klass);
  // Whole names are compared, so "XTerm" matches "xterm", but "steam" doesn't match "st".
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return n == name || n == klass; });
}

bool readClass(Display* d, Window w, WindowClass& out) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return false;
  if (hint.res_name) out.name = hint.res_name;
  if (hint.res_class) out.klass = hint.res_class;
  XFree(hint.res_name);
  XFree(hint.res_class);
  // A class hint with both parts empty counts as none, so the walk goes on to the parent.
  return !out.name.empty() || !out.klass.empty();
}

}  // namespace

PasteChord pasteChordFor(const WindowClass& window) {
  if (among(kShiftInsertTerminals, window)) return PasteChord::shiftInsert;
  if (among(kControlShiftVTerminals, window)) return PasteChord::controlShiftV;
  return PasteChord::controlV;
}

WindowClass focusedWindowClass(const char* displayName) {
  WindowClass out;
  DisplayPtr d(XOpenDisplay(displayName));
  if (!d) return out;
  Window focus = None;
  int revert = 0;
  // The focus can be None or PointerRoot, which are no real windows; the walk is then skipped and
  // the class stays empty.
  XGetInputFocus(d.get(), &focus, &revert);
  // Toolkits often focus a child of the client window; its class is on the
  // top-level one (or the window manager's frame holds it above).
  for (Window w = focus; w != None && w != PointerRoot;) {
    if (readClass(d.get(), w, out)) return out;
    Window root = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d.get(), w, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    // Stops below the root window. If the focus is the root itself, its parent is None and the
    // loop condition ends the walk.
    if (parent == root) break;
    w = parent;
  }
  return out;
}

bool xtestAvailable(const char* displayName) {
  DisplayPtr d(XOpenDisplay(displayName));
  return d && hasXTest(d.get());
}

bool postPasteKeystroke(PasteChord chord, const char* displayName) {
  DisplayPtr d(XOpenDisplay(displayName));
  if (!d || !hasXTest(d.get())) return false;
  std::vector<KeySym> modifiers;
  // The same key serves Control+Shift+V, since Shift is pressed as a key of its own.
  KeySym key = XK_v;
  switch (chord) {
    case PasteChord::controlV: modifiers = {XK_Control_L}; break;
    case PasteChord::controlShiftV: modifiers = {XK_Control_L, XK_Shift_L}; break;
    case PasteChord::shiftInsert:
      modifiers = {XK_Shift_L};
      key = XK_Insert;
      break;
  }
  std::vector<KeyCode> codes;
  for (KeySym sym : modifiers) codes.push_back(XKeysymToKeycode(d.get(), sym));
  const KeyCode keyCode = XKeysymToKeycode(d.get(), key);
  // Code 0 means the current keymap has no key for the symbol. Checking before the first event
  // keeps a chord from being typed in part.
  if (keyCode == 0 || std::find(codes.begin(), codes.end(), KeyCode{0}) != codes.end()) return false;
  for (KeyCode c : codes) XTestFakeKeyEvent(d.get(), c, True, CurrentTime);
  XTestFakeKeyEvent(d.get(), keyCode, True, CurrentTime);
  XTestFakeKeyEvent(d.get(), keyCode, False, CurrentTime);
  // Modifiers come up in reverse: for Control+Shift+V, Shift first and then Control.
  for (auto c = codes.rbegin(); c != codes.rend(); ++c) XTestFakeKeyEvent(d.get(), *c, False, CurrentTime);
  // The events must reach the server before the connection closes.
  XSync(d.get(), False);
  // Says that the events were sent, not that the window pasted anything.
  return true;
}

}  // namespace mirel::platform::input
