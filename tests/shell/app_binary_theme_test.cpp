// The built binary under the desktop fixtures: its theme follows the
// desktop's colour scheme from the Settings portal (the fixtures' stand-in)
// while the popover is open, and with no transcription model on disk the
// popover says why Record cannot start and opens Settings → Models. Watched
// from outside: xwininfo finds the windows, `import` reads their pixels,
// xdotool clicks and types, gdbus switches the scheme, the accessibility bus
// says where a button is.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <thread>

#include "app_binary_support.h"
#include "openbox_session.h"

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

class AppBinaryTheme : public BinaryAppTest {
 protected:
  std::vector<const char*> complaints() const override {
    return {"TypeError", "ReferenceError", ".qml:", "Binding loop"};
  }
  Pixels grabPopover() { return grab(*popover_, home_.root() / "grab.png"); }

  ScopedEnv debug_{"MIREL_LOG_LEVEL", "debug"};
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
  // No preference: the platform theme's palette decides, Qt's light one here.
  ASSERT_TRUE(DesktopScheme::set(0));
  EXPECT_TRUE(eventually([&] { return corner() > 0.85; }, 5s)) << corner() << "\n" << readFile(log());
}

TEST_F(AppBinaryTheme, WithNoModelOnDiskTheAlertStandsOverThePopoverAndOpensTheModelsTab) {
  // Voxtral, the default, is not cached and the hub is offline: its load fails.
  launch(nlohmann::json::object());
  ASSERT_TRUE(eventually([&] { return logged("Alert shown: Failed to Load Model"); }, 60s)) << readFile(log());
  // The alert is a window of its own above the popover, which stays open.
  std::optional<Window> alert;
  ASSERT_TRUE(eventually([&] {
    const std::string t = runCommand("xwininfo -root -tree 2>/dev/null");
    const std::regex line(R"re((0x[0-9a-f]+) "Mirel": \("mirel" "Mirel"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
    for (std::sregex_iterator it(t.begin(), t.end(), line), end; it != end; ++it) {
      const auto& m = *it;
      if (std::stoi(m[2]) == 500) continue;
      if (runCommand("xwininfo -id " + m[1].str() + " 2>/dev/null").find("IsViewable") == std::string::npos) continue;
      alert = Window{m[1], std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[2]), std::stoi(m[3])};
      return true;
    }
    return false;
  })) << readFile(log());
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(findPopover().has_value()) << "the popover stays open under its alert";
  // The alert's first button, its default, opens Settings on the Models tab.
  runCommand("xdotool windowfocus --sync " + alert->id + " key Return");
  EXPECT_TRUE(eventually([&] { return logged("Showing the models tab"); }, 20s)) << readFile(log());
  EXPECT_TRUE(eventually([&] { return findWindow("Settings", 620, 560).has_value(); })) << readFile(log());
}

// The popover's own notice with no model on disk, under a window manager:
// Record stays off and the notice gives the load error's text and the way to
// Settings → Models; the record key shows the popover with it; the notice's
// button opens Settings on the Models tab.
TEST_F(AppBinaryTheme, WithNoModelOnDiskThePopoversNoticeSaysWhyAndItsButtonOpensTheModelsTab) {
  OpenboxSession openbox;
  ASSERT_TRUE(openbox.running());
  launch(nlohmann::json::object());
  ASSERT_TRUE(eventually([&] { return logged("Alert shown: Failed to Load Model"); }, 60s)) << readFile(log());
  // The notice, in the popover under its alert.
  ASSERT_TRUE(eventually([&] { return logged("Record unavailable: The transcription model could not be loaded: "); }))
      << readFile(log());
  const std::string text = readFile(log());
  const std::string reason = text.substr(text.find("Record unavailable: "));
  EXPECT_NE(reason.find("Download a model, or choose a downloaded one, in Settings \u2192 Models to record."),
            std::string::npos) << reason;
  // The load error's own text: the one the failed load was logged with.
  const std::string failedLoad = "[AppDelegate] Failed to load model: ";
  const std::size_t errorAt = text.find(failedLoad);
  ASSERT_NE(errorAt, std::string::npos) << text;
  const std::size_t from = errorAt + failedLoad.size();
  const std::string error = text.substr(from, text.find('\n', from) - from);
  EXPECT_FALSE(error.empty());
  EXPECT_NE(reason.find(error), std::string::npos) << "error: " << error << "\nnotice: " << reason;

  // The alerts (a slow machine's engine switch may come first) go with their
  // dismissing button, Escape. An alert is any other viewable window of ours
  // but the tray's icon.
  const auto alertShown = [] {
    const std::string t = runCommand("xwininfo -root -tree 2>/dev/null");
    const std::regex line(R"re((0x[0-9a-f]+) "Mirel": \("mirel" "Mirel"\)\s+(\d+)x\d+)re");
    for (std::sregex_iterator it(t.begin(), t.end(), line), end; it != end; ++it) {
      const int width = std::stoi((*it)[2]);
      if (width == 500 || width < 100) continue;
      if (runCommand("xwininfo -id " + (*it)[1].str() + " 2>/dev/null").find("IsViewable") != std::string::npos)
        return std::optional<std::string>((*it)[1].str());
    }
    return std::optional<std::string>();
  };
  ASSERT_TRUE(eventually([&] { return alertShown().has_value(); })) << readFile(log());
  EXPECT_TRUE(eventually([&] {
    const auto alert = alertShown();
    if (!alert) return true;
    runCommand("xdotool windowactivate --sync " + *alert + " key Escape");
    std::this_thread::sleep_for(300ms);
    return false;
  })) << runCommand("xwininfo -root -tree") << readFile(log());
  // The record key shows the popover (a shown one stays) with the notice.
  runCommand("xdotool key ctrl+alt+space");
  ASSERT_TRUE(eventually([&] { return (popover_ = findPopover()).has_value(); }, 10s)) << readFile(log());

  // Record is off: a click on it starts nothing.
  ASSERT_TRUE(clickNamed("Record", *popover_)) << accessibleTexts("Mirel");
  std::this_thread::sleep_for(500ms);
  (void)grabPopover();
  keep(home_.root() / "grab.png", "binary-no-model-notice.png");

  // Escape closes the popover; the record key opens it again.
  runCommand("xdotool windowactivate --sync " + popover_->id + " key Escape");
  ASSERT_TRUE(eventually([&] { return !findPopover().has_value(); })) << readFile(log());
  runCommand("xdotool key ctrl+alt+space");
  ASSERT_TRUE(eventually([&] { return (popover_ = findPopover()).has_value(); }, 10s)) << readFile(log());
  EXPECT_FALSE(logged("startRecording() called")) << readFile(log());

  // The notice's own button: a real click where it is drawn.
  ASSERT_FALSE(logged("Showing the models tab"));
  ASSERT_TRUE(clickNamed("Open Models Settings", *popover_))
      << "the notice's button is not showing in the popover (" << popover_->x << "," << popover_->y << " "
      << popover_->w << "x" << popover_->h << "): " << accessibleTexts() << "\n" << runCommand("xwininfo -root -tree");
  EXPECT_TRUE(eventually([&] { return logged("Showing the models tab"); }, 20s)) << readFile(log());
  EXPECT_TRUE(eventually([&] { return findWindow("Settings", 620, 560).has_value(); })) << readFile(log());
}

// With AI on (the built-in provider) and no language model to be had (the
// hub is offline), Generate Summary says why in the AI Summary tab.
TEST_F(AppBinaryTheme, GenerateSummaryWithNoLanguageModelShowsTheReasonInTheTab) {
  storeSession(home_.dataHome(), {});
  launch({{"selectedModel", "none"}, {"llmEnabled", true}, {"llmProvider", "builtin"}});
  // Red text in the tab below the button: the theme's red in the dark scheme.
  const auto redBelowButton = [&](const Pixels& p) {
    int n = 0;
    for (int y = 272; y < std::min(p.h, 380); ++y)
      for (int x = 0; x < p.w; ++x) {
        const unsigned char* c = p.at(x, y);
        if (c[0] > 200 && c[1] < c[0] - 60 && c[2] < c[0] - 60) ++n;
      }
    return n;
  };
  int attempt = 0;
  ASSERT_TRUE(eventually([&] {
    click(*popover_, 250, (attempt++ % 2) ? 135 : 175);
    std::this_thread::sleep_for(300ms);
    return logged("Showing the detail content");
  }, 30s)) << readFile(log());
  EXPECT_TRUE(eventually([&] {
    click(*popover_, 300, 28);
    std::this_thread::sleep_for(300ms);
    return redBelowButton(grabPopover()) == 0;
  }, 10s));
  keep(home_.root() / "grab.png", "binary-ai-summary-tab.png");
  const auto clicked = std::chrono::steady_clock::now();
  bool shown = false;
  EXPECT_TRUE(eventually([&] {
    if (!logged("Summary generation failed") && !logged("LLM not available for summary generation")) {
      click(*popover_, 250, 258);
      std::this_thread::sleep_for(300ms);
    }
    shown = redBelowButton(grabPopover()) > 30;
    return shown;
  }, 30s)) << readFile(log());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clicked);
  keep(home_.root() / "grab.png", "binary-ai-summary-reason.png");
  std::printf("the reason showed %lld ms after the first click\n", static_cast<long long>(took.count()));
  EXPECT_TRUE(logged("Summary generation failed") || logged("LLM not available for summary generation"))
      << readFile(log());
}

}  // namespace
}  // namespace mirel::test
