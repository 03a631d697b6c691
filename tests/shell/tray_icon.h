// The application's tray icon under the X fixture, found where the tray
// shows it at the moment of a click. The icon shows at the screen's origin
// before it docks, and the tray moves a docked icon while it grows around
// it (under openbox it is seen 20 px off for a moment): a place read once
// when the icon first appears can miss the icon later, and the click then
// lands on the tray beside it.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>

#include "child_process.h"
#include "desktop_test_support.h"

namespace mirel::test {

struct TrayIcon {
  std::string id;
  int x = 0, y = 0;
  static constexpr int size = 22;
  bool operator==(const TrayIcon&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const TrayIcon& icon) {
  return out << icon.id << " at " << icon.x << "," << icon.y;
}

// The viewable 22 x 22 "Mirel" window in the tray's half of the 1280 px
// wide screen, now.
inline std::optional<TrayIcon> trayIconNow() {
  const std::string tree = runCommand("xwininfo -root -tree 2>/dev/null");
  static const std::regex line(R"re((0x[0-9a-f]+) "Mirel": \("mirel" "Mirel"\)\s+22x22\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
  for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it) {
    const auto& m = *it;
    TrayIcon icon{m[1], std::stoi(m[2]), std::stoi(m[3])};
    if (icon.x <= 1280 / 2) continue;
    if (runCommand("xwininfo -id " + icon.id + " 2>/dev/null").find("IsViewable") == std::string::npos) continue;
    return icon;
  }
  return std::nullopt;
}

// The icon once the tray has laid it out: at the same place on two looks
// 300 ms apart.
inline std::optional<TrayIcon> settledTrayIcon(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::optional<TrayIcon> last, settled;
  eventually([&] {
    const auto now = trayIconNow();
    if (now && now == last) settled = now;
    last = now;
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return settled.has_value();
  }, limit);
  return settled;
}

// Clicks the middle of the icon where the tray shows it now; the icon it
// clicked, or nothing when there is no settled icon to click.
inline std::optional<TrayIcon> clickTrayIcon() {
  const auto icon = settledTrayIcon();
  if (!icon) return std::nullopt;
  runCommand("xdotool mousemove " + std::to_string(icon->x + TrayIcon::size / 2) + " " +
             std::to_string(icon->y + TrayIcon::size / 2) + " click 1");
  return icon;
}

}  // namespace mirel::test
