#pragma once
// The synthesised paste: Control_L+v through the XTest extension, into
// whichever window has the keyboard focus. Being "trusted" to synthesise
// keys means the X server offers XTest; no prompt exists on X11.
namespace mirel::platform::input {

// True when $DISPLAY (or `displayName`) answers and offers XTest.
bool xtestAvailable(const char* displayName = nullptr);

// Posts Control_L down, v down, v up, Control_L up, key codes from the
// current keymap. False when no display, no XTest or no key code for v.
bool postPasteKeystroke(const char* displayName = nullptr);

}  // namespace mirel::platform::input
