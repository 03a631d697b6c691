// Under openbox: the first click on the tray icon after a fresh start opens
// the popover, start after start (the popover the launch opened by itself is
// closed by a click elsewhere on the desktop, as a user does, and the next
// click on the icon, where the tray shows it, must bring it back and keep
// it), and the settings window opens inside the screen with its frame.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include "app_window_support.h"
#include "child_process.h"
#include "desktop_test_support.h"
#include "openbox_session.h"
#include "support/temp_env.h"
#include "tray_icon.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool viewable(const std::string& id) {
  return runCommand("xwininfo -id " + id + " 2>/dev/null").find("IsViewable") != std::string::npos;
}

// The popover's window, viewable or not: 500 wide, at least 500 high.
std::optional<Window> popoverWindow() {
  const std::string tree = runCommand("xwininfo -root -tree 2>/dev/null");
  const std::regex line(R"re((0x[0-9a-f]+) "Mirel": \("mirel" "Mirel"\)\s+500x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
  for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it) {
    const auto& m = *it;
    if (std::stoi(m[2]) < 500) continue;
    return Window{m[1], std::stoi(m[3]), std::stoi(m[4]), 500, std::stoi(m[2])};
  }
  return std::nullopt;
}

TEST(AppBinaryFirstClick, TheFirstTrayClickAfterEachStartOpensThePopover) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
  OpenboxSession openbox;
  ASSERT_TRUE(openbox.running()) << openbox.log();
  constexpr int kStarts = 10;
  int opened = 0;
  for (int start = 1; start <= kStarts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    IsolatedHome home;
    fs::create_directories(home.configHome() / "Mirel");
    writeFile(home.configHome() / "Mirel/settings.json", R"({"selectedModel": "none", "llmEnabled": false})");
    const fs::path log = home.root() / "app.log";
    auto app = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, log);
    std::optional<Window> popover;
    ASSERT_TRUE(settledTrayIcon()) << readFile(log);
    // The launch opens the popover by itself; a click on the empty desktop
    // closes it.
    ASSERT_TRUE(eventually([&] { return (popover = popoverWindow()).has_value() && viewable(popover->id); }, 20s))
        << readFile(log);
    std::this_thread::sleep_for(1000ms);
    runCommand("xdotool mousemove 200 600 click 1");
    ASSERT_TRUE(eventually([&] { return !viewable(popover->id); }, 10s)) << "a click elsewhere did not close it";
    std::this_thread::sleep_for(500ms);

    // The click lands on the icon where the tray shows it now.
    const auto clicked = clickTrayIcon();
    ASSERT_TRUE(clicked) << "no icon in the tray";
    EXPECT_EQ(trayIconNow(), clicked) << "the tray moved the icon under the click";
    // However long a loaded machine takes to show it: a click that was
    // swallowed never shows it. Once shown it stays: a popover that closes
    // again at once is a swallowed click too.
    bool shown = eventually([&] {
      const auto p = popoverWindow();
      return p && viewable(p->id);
    }, 20s);
    EXPECT_TRUE(shown) << readFile(log);
    if (shown) {
      std::this_thread::sleep_for(500ms);
      const auto p = popoverWindow();
      shown = p && viewable(p->id);
      EXPECT_TRUE(shown) << "the popover closed again by itself\n" << readFile(log);
    }
    if (shown) ++opened;

    ::kill(app->pid(), SIGTERM);
    int status = -1;
    EXPECT_TRUE(eventually([&] { return ::waitpid(app->pid(), &status, WNOHANG) == app->pid(); }));
    app.reset();
  }
  std::printf("the first tray click opened the popover after %d of %d starts\n", opened, kStarts);
  EXPECT_EQ(opened, kStarts);
}

// Under openbox the settings window opens inside the screen with its title
// bar and borders, not past the bottom edge.
TEST(AppBinaryWindows, TheSettingsWindowOpensInsideTheScreenWithItsFrame) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
  OpenboxSession openbox;
  ASSERT_TRUE(openbox.running()) << openbox.log();
  IsolatedHome home;
  fs::create_directories(home.configHome() / "Mirel");
  writeFile(home.configHome() / "Mirel/settings.json", R"({"selectedModel": "none", "llmEnabled": false})");
  const fs::path log = home.root() / "app.log";
  auto app = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, log);
  std::optional<Window> popover, settings;
  ASSERT_TRUE(eventually([&] { return (popover = popoverWindow()).has_value() && viewable(popover->id); }, 30s))
      << readFile(log);
  std::this_thread::sleep_for(500ms);
  click(*popover, 36, popover->h - 24);  // the footer's Settings button
  ASSERT_TRUE(eventually([&] { return (settings = findWindow("Settings", 620, 560)).has_value(); }, 20s))
      << readFile(log);
  // left, right, top, bottom, as the window manager frames it.
  int left = 0, right = 0, top = 0, bottom = 0;
  ASSERT_TRUE(eventually([&] {
    const std::string said = runCommand("xprop -id " + settings->id + " _NET_FRAME_EXTENTS 2>/dev/null");
    return std::sscanf(said.c_str(), "_NET_FRAME_EXTENTS(CARDINAL) = %d, %d, %d, %d", &left, &right, &top, &bottom) ==
           4;
  }, 10s));
  settings = findWindow("Settings", 620, 560);
  ASSERT_TRUE(settings);
  EXPECT_GE(settings->x - left, 0);
  EXPECT_GE(settings->y - top, 0) << "the title bar is on screen";
  EXPECT_LE(settings->x + settings->w + right, 1280);
  EXPECT_LE(settings->y + settings->h + bottom, 800) << "the bottom edge is on screen (frame " << top << "+" << bottom
                                                     << ")";
  ::kill(app->pid(), SIGTERM);
  int status = -1;
  EXPECT_TRUE(eventually([&] { return ::waitpid(app->pid(), &status, WNOHANG) == app->pid(); }));
}

}  // namespace
}  // namespace mirel::test
