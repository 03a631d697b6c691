// The application's controls as a screen reader finds them over AT-SPI (the
// accessible_*.py scripts next to this file), for binary tests that find and
// click controls by name rather than by pixel.
#pragma once

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app_window_support.h"
#include "desktop_test_support.h"

namespace mirel::test {

inline std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Every showing text of the window titled `title` (all windows when empty),
// one per line; empty until the application has registered on the bus.
inline std::string accessibleTexts(const std::string& title = {}) {
  return runCommand("/usr/bin/python3 " MIREL_ACCESSIBLE_TEXTS " " + (title.empty() ? "" : shellQuoted(title)) +
                    " 2>/dev/null");
}

// The centre of the showing control called `name`, in `window`'s own
// coordinates; nothing while none of that name shows inside it.
inline std::optional<std::pair<int, int>> accessiblePlace(const std::string& name, const Window& window) {
  const std::string said = runCommand("/usr/bin/python3 " MIREL_ACCESSIBLE_PLACE " " + shellQuoted(name) + " 2>/dev/null");
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    int x = 0, y = 0, w = 0, h = 0;
    if (std::sscanf(line.c_str(), "%d %d %d %d", &x, &y, &w, &h) != 4) continue;
    const int cx = x + w / 2 - window.x, cy = y + h / 2 - window.y;
    if (cx >= 0 && cy >= 0 && cx < window.w && cy < window.h) return std::make_pair(cx, cy);
  }
  return std::nullopt;
}

// Clicks the control called `name` once it shows in `window`; false when it
// never did.
inline bool clickNamed(const std::string& name, const Window& window,
                       std::chrono::milliseconds within = std::chrono::seconds(20)) {
  std::optional<std::pair<int, int>> at;
  if (!eventually([&] { return (at = accessiblePlace(name, window)).has_value(); }, within)) return false;
  click(window, at->first, at->second);
  return true;
}

struct AccessibleControl {
  std::string window, role, name;
  bool checked = false;
  int x = 0, y = 0, w = 0, h = 0;  // screen pixels
};

// The interactive controls showing in the window titled `title` (all windows
// when empty).
inline std::vector<AccessibleControl> accessibleControls(const std::string& title = {}) {
  const std::string said = runCommand("/usr/bin/python3 " MIREL_ACCESSIBLE_CONTROLS " " +
                                      (title.empty() ? "" : shellQuoted(title)) + " 2>/dev/null");
  std::vector<AccessibleControl> out;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    for (std::size_t from = 0;;) {
      const auto tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    if (fields.size() != 5) continue;
    AccessibleControl c{fields[0], fields[1], fields[2], fields[3] == "1"};
    std::sscanf(fields[4].c_str(), "%d %d %d %d", &c.x, &c.y, &c.w, &c.h);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace mirel::test
