// The application's top-level windows under the X fixture, as the binary
// tests find, grab and click them.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "desktop_test_support.h"

namespace mirel::test {

struct Window {
  std::string id;
  int x = 0, y = 0, w = 0, h = 0;
};

// A viewable top-level window of the application, by title and size.
inline std::optional<Window> findWindow(const std::string& title, int w, int h) {
  const std::string tree = runCommand("xwininfo -root -tree 2>/dev/null");
  const std::regex line("(0x[0-9a-f]+) \"" + title + R"re(": \("mirel" "Mirel"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
  for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it) {
    const auto& m = *it;
    if (std::stoi(m[2]) != w || std::stoi(m[3]) != h) continue;
    if (runCommand("xwininfo -id " + m[1].str() + " 2>/dev/null").find("IsViewable") == std::string::npos) continue;
    return Window{m[1], std::stoi(m[4]), std::stoi(m[5]), w, h};
  }
  return std::nullopt;
}

// The window's pixels as 8-bit RGB rows.
struct Pixels {
  int w = 0, h = 0;
  std::string rgb;
  const unsigned char* at(int x, int y) const {
    return reinterpret_cast<const unsigned char*>(rgb.data()) + (static_cast<std::size_t>(y) * w + x) * 3;
  }
};

inline Pixels grab(const Window& window, const std::filesystem::path& scratch) {
  runCommand("import -window " + window.id + " " + scratch.string() + " 2>/dev/null");
  Pixels p{window.w, window.h, runCommand("convert " + scratch.string() + " -depth 8 rgb:- 2>/dev/null")};
  if (p.rgb.size() != static_cast<std::size_t>(p.w) * p.h * 3) p.rgb.clear();
  return p;
}

// The tab labels are light text on dark tabs: runs of columns holding a
// light pixel in the bar's strip, split where a gap is wider than a letter's.
inline std::vector<std::pair<int, int>> tabLabels(const Pixels& p, int stripHeight) {
  std::vector<std::pair<int, int>> runs;
  int start = -1, lastLit = -100;
  for (int x = 0; x < p.w; ++x) {
    bool lit = false;
    for (int y = 0; y < stripHeight && !lit; ++y) {
      const unsigned char* c = p.at(x, y);
      lit = c[0] > 120 && c[1] > 120 && c[2] > 120;
    }
    if (!lit) continue;
    if (x - lastLit > 6) {
      if (start >= 0) runs.emplace_back(start, lastLit);
      start = x;
    }
    lastLit = x;
  }
  if (start >= 0) runs.emplace_back(start, lastLit);
  return runs;
}

// A copy of a grab for the reader, when MIREL_SCREENSHOT_DIR names a folder.
inline void keep(const std::filesystem::path& grab, const char* name) {
  if (const char* folder = std::getenv("MIREL_SCREENSHOT_DIR")) {
    std::filesystem::copy_file(grab, std::filesystem::path(folder) / name,
                               std::filesystem::copy_options::overwrite_existing);
  }
}

inline void click(const Window& w, int x, int y) {
  runCommand("xdotool mousemove " + std::to_string(w.x + x) + " " + std::to_string(w.y + y) + " click 1");
}

}  // namespace mirel::test
