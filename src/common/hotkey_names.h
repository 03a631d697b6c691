#pragma once
// The stored hot-key texts use the modifier glyphs ("⌥ Space", "^ Space");
// this desktop names the keys instead ("Alt+Space", "Ctrl+Space").
#include <string>
#include <string_view>

namespace mirel::common {

// The chords registered on X11 without a shortcuts portal, in the stored
// form. Ctrl+Alt+Space and Super+Alt+Space: the default key bindings of
// GNOME, KDE Plasma, Xfce and openbox and the trigger keys of IBus and
// fcitx5 leave both free (Alt+Space is the window menu or the launcher
// everywhere, Ctrl+Space and Super+Space switch input methods).
inline constexpr std::string_view kRecordingHotkey = "\u2303\u2325 Space";
inline constexpr std::string_view kDictateHotkey = "\u2318\u2325 Space";

// Replaces each modifier glyph (⌥ Alt, ^ Ctrl, ⌃ Ctrl, ⌘ Super, ⇧ Shift) by
// its name and joins the parts with "+"; blanks between parts are dropped.
// Text without a glyph is returned as it is.
std::string hotkeyDisplayName(std::string_view display);

}  // namespace mirel::common
