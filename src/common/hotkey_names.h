#pragma once
// The stored hot-key texts use the modifier glyphs ("⌥ Space", "^ Space");
// this desktop names the keys instead ("Alt+Space", "Ctrl+Space").
#include <string>
#include <string_view>

namespace mirel::common {

// Replaces each modifier glyph (⌥ Alt, ^ Ctrl, ⌃ Ctrl, ⌘ Super, ⇧ Shift) by
// its name and joins the parts with "+"; blanks between parts are dropped.
// Text without a glyph is returned as it is.
std::string hotkeyDisplayName(std::string_view display);

}  // namespace mirel::common
