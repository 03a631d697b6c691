// The built binary under the desktop fixtures: its theme follows the
// desktop's colour scheme from the Settings portal (the fixtures' stand-in)
// while the popover is open, and with no transcription model on disk the
// popover says why Record cannot start and opens Settings → Models. Watched
// from outside: xwininfo finds the windows, `import` reads their pixels,
// xdotool clicks and types, gdbus switches the scheme.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include "app_window_support.h"
#include "child_process.h"
#include "desktop_test_support.h"
#include "support/temp_env.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

double lightness(const unsigned char* c) { return (0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]) / 255.0; }

// Sets the stand-in portal's colour scheme (1 dark, 2 light); the fixtures'
// dark scheme comes back when the guard goes.
class DesktopScheme {
 public:
  DesktopScheme() = default;
  ~DesktopScheme() { set(1); }
  static bool set(int scheme) {
    const std::string out = runCommand(
        "gdbus call --session --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop "
        "--method com.velkor.mirel.PortalStandIn.SetColorScheme " +
        std::to_string(scheme) + " 2>&1");
    return out.find("()") != std::string::npos;
  }
};

class AppBinaryTheme : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
    fs::create_directories(home_.configHome() / "Mirel");
  }
  void TearDown() override {
    if (!app_) return;
    ::kill(app_->pid(), SIGTERM);
    int status = -1;
    EXPECT_TRUE(eventually([&] { return ::waitpid(app_->pid(), &status, WNOHANG) == app_->pid(); }));
    app_.reset();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string text = readFile(log());
    for (const char* complaint : {"TypeError", "ReferenceError", ".qml:", "Binding loop"})
      EXPECT_EQ(text.find(complaint), std::string::npos) << complaint << "\n" << text;
  }
  void launch(const nlohmann::json& settings) {
    writeFile(home_.configHome() / "Mirel/settings.json", settings.dump());
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, log());
    ASSERT_TRUE(eventually([&] { return (popover_ = findWindow("Mirel", 500, 500)).has_value(); }, 30s))
        << readFile(log());
  }
  fs::path log() const { return home_.root() / "app.log"; }
  bool logged(const std::string& text) const { return readFile(log()).find(text) != std::string::npos; }
  Pixels grabPopover() { return grab(*popover_, home_.root() / "grab.png"); }

  IsolatedHome home_;
  ScopedEnv debug_{"MIREL_LOG_LEVEL", "debug"};
  ScopedEnv offline_{"HF_HUB_OFFLINE", "1"};
  std::unique_ptr<ChildProcess> app_;
  std::optional<Window> popover_;
};

TEST_F(AppBinaryTheme, TheOpenPopoverFollowsTheDesktopsSchemeLive) {
  DesktopScheme scheme;
  ASSERT_TRUE(DesktopScheme::set(1)) << "the Settings portal stand-in does not answer";
  launch({{"selectedModel", "none"}});
  // A corner of the popover is its background.
  const auto corner = [&] {
    const Pixels p = grabPopover();
    return p.rgb.empty() ? -1.0 : lightness(p.at(4, p.h / 2));
  };
  ASSERT_TRUE(eventually([&] { return corner() >= 0 && corner() < 0.25; }, 20s)) << "dark at start\n" << readFile(log());
  keep(home_.root() / "grab.png", "binary-theme-dark.png");
  ASSERT_TRUE(DesktopScheme::set(2));
  EXPECT_TRUE(eventually([&] { return corner() > 0.85; }, 5s)) << corner() << "\n" << readFile(log());
  keep(home_.root() / "grab.png", "binary-theme-light.png");
  EXPECT_TRUE(logged("Desktop colour scheme changed: 2")) << readFile(log());
  ASSERT_TRUE(DesktopScheme::set(1));
  EXPECT_TRUE(eventually([&] { return corner() >= 0 && corner() < 0.25; }, 5s)) << corner();
}

TEST_F(AppBinaryTheme, WithNoModelOnDiskThePopoverSaysWhyAndOpensTheModelsTab) {
  // Voxtral, the default, is not cached and the hub is offline: its load fails.
  launch(nlohmann::json::object());
  ASSERT_TRUE(eventually([&] { return logged("Alert shown: Failed to Load Model"); }, 60s)) << readFile(log());
  // The alert stands above the popover, which stays open; Escape dismisses it.
  std::optional<Window> alert;
  const std::string tree = runCommand("xwininfo -root -tree 2>/dev/null");
  ASSERT_TRUE(eventually([&] {
    const std::string t = runCommand("xwininfo -root -tree 2>/dev/null");
    const std::regex line(R"re((0x[0-9a-f]+) "Mirel": \("mirel" "Mirel"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
    for (std::sregex_iterator it(t.begin(), t.end(), line), end; it != end; ++it) {
      const auto& m = *it;
      if (std::stoi(m[2]) == 500 && std::stoi(m[3]) == 500) continue;
      if (runCommand("xwininfo -id " + m[1].str() + " 2>/dev/null").find("IsViewable") == std::string::npos) continue;
      alert = Window{m[1], std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[2]), std::stoi(m[3])};
      return true;
    }
    return false;
  })) << tree;
  EXPECT_TRUE(findWindow("Mirel", 500, 500).has_value()) << "the popover stays open under its alert";
  runCommand("xdotool windowfocus --sync " + alert->id + " key Escape");
  ASSERT_TRUE(eventually([&] {
    return runCommand("xwininfo -id " + alert->id + " 2>/dev/null").find("IsViewable") == std::string::npos;
  })) << "Escape dismisses the alert";
  ASSERT_TRUE(eventually([&] { return (popover_ = findWindow("Mirel", 500, 500)).has_value(); }))
      << readFile(log());

  // The notice under the header: a control-coloured panel holding the
  // reason and the button, at its bottom left.
  std::optional<std::pair<int, int>> button;
  ASSERT_TRUE(eventually([&] {
    const Pixels p = grabPopover();
    if (p.rgb.empty()) return false;
    int top = -1, bottom = -1;
    for (int y = 48; y < 260; ++y) {
      const unsigned char* c = p.at(p.w / 2, y);
      const bool panel = c[0] == 0x3a && c[1] == 0x3a && c[2] == 0x3c;
      if (panel && top < 0) top = y;
      if (panel) bottom = y;
    }
    if (top < 0 || bottom - top < 40) return false;
    button = std::make_pair(12 + 8 + 30, bottom - 8 - 10);
    return true;
  }, 20s)) << readFile(log());
  keep(home_.root() / "grab.png", "binary-no-model-notice.png");
  EXPECT_TRUE(eventually([&] {
    click(*popover_, button->first, button->second);
    std::this_thread::sleep_for(300ms);
    return logged("Showing the models tab");
  }, 20s)) << readFile(log());
  EXPECT_TRUE(eventually([&] { return findWindow("Settings", 620, 560).has_value(); })) << readFile(log());
}

}  // namespace
}  // namespace mirel::test
