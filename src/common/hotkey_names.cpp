#include "common/hotkey_names.h"

#include <array>
#include <utility>
#include <vector>

namespace mirel::common {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kModifiers = {{
    {"\u2325", "Alt"},
    {"^", "Ctrl"},
    {"\u2303", "Ctrl"},
    {"\u2318", "Super"},
    {"\u21E7", "Shift"},
}};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string hotkeyDisplayName(std::string_view display) {
  std::vector<std::string> parts;
  std::string rest;
  bool sawGlyph = false;
  std::size_t i = 0;
  while (i < display.size()) {
    bool matched = false;
    // Glyphs only count before the key itself: "Ctrl+^" keeps its caret.
    if (rest.empty()) {
      for (const auto& [glyph, name] : kModifiers) {
        // Compares whole UTF-8 sequences, and substr shortens itself near the end of the text. No
        // glyph is a prefix of another, so the table order does not matter.
        if (display.substr(i, glyph.size()) == glyph) {
          parts.emplace_back(name);
          i += glyph.size();
          matched = sawGlyph = true;
          break;
        }
      }
    }
    if (matched) continue;
    if (rest.empty() && isBlank(display[i])) {
      ++i;
      continue;
    }
    rest += display[i++];
  }
  if (!sawGlyph) return std::string(display);
  while (!rest.empty() && isBlank(rest.back())) rest.pop_back();
  if (!rest.empty()) parts.push_back(rest);
  std::string out;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    if (p) out += '+';
    out += parts[p];
  }
  return out;
}

}  // namespace mirel::common
