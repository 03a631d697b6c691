#pragma once
// The synthesised paste through the XTest extension, into whichever window
// has the keyboard focus. Most windows paste with Control+V; terminal
// emulators, told apart by the WM_CLASS of the focused window (or its
// nearest ancestor that has one), use their own chord: Control+Shift+V for
// the common ones, Shift+Insert (which pastes the PRIMARY selection) for
// xterm and rxvt. Being "trusted" to synthesise keys means the X server
// offers XTest; no prompt exists on X11.
#include <string>
#include <string_view>

namespace mirel::platform::input {

enum class PasteChord {
  controlV,        // Control_L+v
  controlShiftV,   // Control_L+Shift_L+v
  shiftInsert,     // Shift_L+Insert, from PRIMARY
};

struct WindowClass {
  std::string name;   // WM_CLASS res_name ("xterm")
  std::string klass;  // WM_CLASS res_class ("XTerm")
};

// The chord a window of this class pastes the clipboard with (matched
// without regard to case, on either part).
PasteChord pasteChordFor(const WindowClass& window);
// True for chords that read PRIMARY rather than CLIPBOARD.
inline bool pastesPrimary(PasteChord chord) { return chord == PasteChord::shiftInsert; }

// The WM_CLASS of the window with the keyboard focus, walking up to the
// first ancestor that has one; empty when none does or no display answers.
WindowClass focusedWindowClass(const char* displayName = nullptr);

// True when $DISPLAY (or `displayName`) answers and offers XTest.
bool xtestAvailable(const char* displayName = nullptr);

// Posts the chord (modifiers down, key down, key up, modifiers up), key codes
// from the current keymap. False when no display, no XTest or no key code.
bool postPasteKeystroke(PasteChord chord, const char* displayName = nullptr);
// Control+V.
inline bool postPasteKeystroke(const char* displayName = nullptr) {
  return postPasteKeystroke(PasteChord::controlV, displayName);
}

}  // namespace mirel::platform::input
