/*
 * Checks how stored hotkey text becomes shown text: a table of stored and expected pairs goes
 * through hotkeyDisplayName, and so do the two registered hotkey constants.
 */
#include "common/hotkey_names.h"

#include <gtest/gtest.h>

namespace mirel::common {
namespace {

TEST(HotkeyDisplayName, NamesTheModifierGlyphs) {
  const struct {
    const char* stored;
    const char* shown;
  } cases[] = {
      {"\u2303\u2325 Space", "Ctrl+Alt+Space"},  // the registered recording key
      {"\u2318\u2325 Space", "Super+Alt+Space"}, // the registered dictation key
      {"\u2325 Space", "Alt+Space"},
      {"^ Space", "Ctrl+Space"},
      {"\u2303 Space", "Ctrl+Space"},
      {"\u2318\u21E7 K", "Super+Shift+K"},
      {"\u2318\u21E7 R", "Super+Shift+R"},
      {"\u2325\u2318Space", "Alt+Super+Space"},
      {"  \u21E7  A  ", "Shift+A"},
      {"Ctrl+^", "Ctrl+^"},                   // no leading glyph: left alone
      {"F5", "F5"},
      {"", ""},
      {"\u2325", "Alt"},
  };
  for (const auto& c : cases) EXPECT_EQ(hotkeyDisplayName(c.stored), c.shown) << c.stored;
  EXPECT_EQ(hotkeyDisplayName(kRecordingHotkey), "Ctrl+Alt+Space");
  EXPECT_EQ(hotkeyDisplayName(kDictateHotkey), "Super+Alt+Space");
}

}  // namespace
}  // namespace mirel::common
