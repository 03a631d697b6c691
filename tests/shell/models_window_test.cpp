// The licence viewer on the fixture's X server: a window of its own, 920 x
// 660, mapped beside the settings window and unmapped by Escape; first in
// this process, then in the real application, driven from outside with
// xdotool and watched with xwininfo.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <regex>
#include <thread>

#include "app/shell/settings_window.h"
#include "audio/audio_source_manager.h"
#include "base/event_bus.h"
#include "base/settings_store.h"
#include "base/task_pool.h"
#include "child_process.h"
#include "common/settings_keys.h"
#include "desktop_test_support.h"
#include "qt_test_app.h"
#include "speakers/speaker_diarization_service.h"
#include "support/quick_items.h"
#include "support/temp_env.h"

namespace mirel::app {
namespace {

using mirel::test::itemsNamed;
using mirel::test::runCommand;

// The viewable windows of the X tree titled `title`, as "id WxH" strings.
std::optional<std::string> mappedWindow(const std::string& title, const std::string& size) {
  // The tree also lists unmapped windows, so each match is asked for its map state in a second
  // call. The result is the id alone, of the first viewable match.
  const std::string tree = runCommand("xwininfo -root -tree 2>/dev/null");
  // Matches a line such as 0x1c00007 "Settings": ("a" "b") 620x560+0+0. The title goes into the
  // pattern as it stands, so it must hold no regex metacharacters.
  const std::regex line("(0x[0-9a-f]+) \"" + title + "\": \\([^)]*\\)\\s+" + size);
  for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it) {
    const std::string id = (*it)[1];
    if (runCommand("xwininfo -id " + id + " 2>/dev/null").find("IsViewable") != std::string::npos) return id;
  }
  return std::nullopt;
}

// Absolute position of a window's client area.
QPoint origin(const std::string& id) {
  // A coordinate that is not found counts as 0, so callers look the window up with mappedWindow()
  // first.
  const std::string info = runCommand("xwininfo -id " + id + " 2>/dev/null");
  std::smatch x, y;
  std::regex_search(info, x, std::regex(R"(Absolute upper-left X:\s+(-?\d+))"));
  std::regex_search(info, y, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))"));
  return {x.empty() ? 0 : std::stoi(x[1]), y.empty() ? 0 : std::stoi(y[1])};
}

// The X window holding the keyboard focus, as "0x..." (xdotool prints it in decimal).
std::string focusedWindow() {
  const std::string out = runCommand("xdotool getwindowfocus 2>/dev/null");
  // Without this check std::stoul would throw on empty or non-numeric output.
  if (out.empty() || !std::isdigit(static_cast<unsigned char>(out[0]))) return {};
  char hex[32];
  // Lower-case hex without padding is the form xwininfo prints, so ids compare as strings:
  // 29360135 becomes 0x1c00007.
  std::snprintf(hex, sizeof hex, "0x%lx", std::stoul(out));
  return hex;
}

void clickAt(QPoint p) {
  runCommand("xdotool mousemove " + std::to_string(p.x()) + " " + std::to_string(p.y()) + " click 1");
}

class LicenceViewerDesktop : public testing::Test {
 protected:
  void SetUp() override {
    MIREL_REQUIRE_DISPLAY();
    common::registerDefaultSettings(store);
    audio::AudioSourceManager::Dependencies s;
    s.store = &store;
    sources = std::make_unique<audio::AudioSourceManager>(std::move(s));
  }
  // The view model gets plain pointers to the fixture's members, so the window must be gone before
  // the fixture is; the tests keep it in a local.
  std::unique_ptr<SettingsWindow> make() {
    ui::settings::SettingsViewModel::Dependencies d;
    d.settings = &store;
    d.bus = &bus;
    d.pool = &pool;
    d.audioSourceManager = sources.get();
    d.diarization = speakers::makeNoSpeakerDiarization();
    return std::make_unique<SettingsWindow>(std::move(d));
  }
  QPoint centre(QQuickItem* item) {
    // Scene coordinates count from the window's content corner, so a caller adds the window's
    // screen position before clicking.
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  }

  // The order matters: the store's path comes from home, and sources, which uses the store, is
  // declared last and so destroyed first.
  test::IsolatedHome home;
  base::SettingsStore store{home.configHome() / "Mirel/settings.json"};
  base::EventBus bus;
  base::TaskPool pool{2};
  std::unique_ptr<audio::AudioSourceManager> sources;
};

TEST_F(LicenceViewerDesktop, TheViewerMapsItsOwnWindowAndEscapeUnmapsIt) {
  auto settings = make();
  settings->openSettingsWindow();
  ASSERT_TRUE(test::spinUntil([&] { return settings->window()->isExposed(); }));
  settings->viewModel()->selectTab("models");
  // Lets the tab's page be built and laid out before the button is looked up and measured.
  test::spinFor(std::chrono::milliseconds(300));
  QQuickItem* button = itemsNamed(settings->window()->contentItem(), "viewModelLicenses").value(0);
  ASSERT_NE(button, nullptr);
  // The click is a real pointer event from the X server, so it needs screen coordinates and not
  // the window's own.
  clickAt(settings->window()->mapToGlobal(centre(button)));
  std::optional<std::string> viewer;
  ASSERT_TRUE(test::spinUntil([&] { return (viewer = mappedWindow("Model Licenses & Notices", "920x660")).has_value(); }))
      << runCommand("xwininfo -root -tree 2>/dev/null");
  EXPECT_TRUE(settings->viewModel()->property("showModelLicenses").toBool());
  // The viewer takes the keyboard when it opens; Escape then goes to it.
  ASSERT_TRUE(test::spinUntil([&] {
    QWindow* focus = QGuiApplication::focusWindow();
    return focus && focus->title() == "Model Licenses & Notices";
  }));
  // Qt's idea of the focus is checked against the X server's, since xdotool sends the key to the
  // window the server names.
  EXPECT_EQ(focusedWindow(), *viewer);
  runCommand("xdotool key Escape");
  EXPECT_TRUE(test::spinUntil([&] { return !settings->viewModel()->property("showModelLicenses").toBool(); }));
  EXPECT_TRUE(test::spinUntil([&] { return !mappedWindow("Model Licenses & Notices", "920x660"); }))
      << runCommand("xwininfo -root -tree 2>/dev/null");
  EXPECT_TRUE(settings->window()->isVisible());
}

// The real binary: the popover's Settings button, the Models tab, the
// licence button; where to click comes from the same window opened here.
TEST_F(LicenceViewerDesktop, TheApplicationOpensTheViewerFromTheModelsTab) {
  QPoint tabAt, buttonAt;
  {
    auto settings = make();
    settings->openSettingsWindow();
    ASSERT_TRUE(test::spinUntil([&] { return settings->window()->isExposed(); }));
    test::spinFor(std::chrono::milliseconds(200));
    QQuickItem* tab = itemsNamed(settings->window()->contentItem(), "tab_models").value(0);
    ASSERT_NE(tab, nullptr);
    // Measured relative to the window, so it also holds for the application's window of the same
    // size, wherever that is placed.
    tabAt = centre(tab);
    settings->viewModel()->selectTab("models");
    test::spinFor(std::chrono::milliseconds(300));
    buttonAt = centre(itemsNamed(settings->window()->contentItem(), "viewModelLicenses").value(0));
    // Closed before the application starts, or this process's own "Settings" window could be the
    // one mappedWindow() finds later.
    settings->close();
    test::spinFor(std::chrono::milliseconds(200));
  }

  std::filesystem::create_directories(home.configHome() / "Mirel");
  // Written before the launch, so the application starts with no model to load.
  test::writeFile(home.configHome() / "Mirel/settings.json", R"({"selectedModel": "none", "llmEnabled": false})");
  auto app = std::make_unique<test::ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, home.root() / "app.log");
  std::optional<std::string> popover, window, viewer;
  // No click is needed: the popover opens by itself shortly after launch.
  ASSERT_TRUE(test::eventually([&] { return (popover = mappedWindow("Mirel", "500x500")).has_value(); }))
      << test::readFile(home.root() / "app.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Read after the pause, so a move right after mapping does not send the click astray.
  const QPoint p = origin(*popover);
  // Counted from the bottom edge, 500 - 24 = 476: with the popover at (100, 50) the click lands at
  // (136, 526).
  clickAt(p + QPoint(36, 500 - 24));  // the footer's Settings button
  ASSERT_TRUE(test::eventually([&] { return (window = mappedWindow("Settings", "620x560")).has_value(); }))
      << runCommand("xwininfo -root -tree 2>/dev/null") << test::readFile(home.root() / "app.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const QPoint w = origin(*window);
  clickAt(w + tabAt);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The button is on the Models page, so this click counts on the tab click before it having taken
  // effect within the pause.
  clickAt(w + buttonAt);
  ASSERT_TRUE(test::eventually([&] { return (viewer = mappedWindow("Model Licenses & Notices", "920x660")).has_value(); }))
      << runCommand("xwininfo -root -tree 2>/dev/null") << test::readFile(home.root() / "app.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Optional picture for a person to look at; a failed capture does not fail the test.
  if (const char* keep = std::getenv("MIREL_SCREENSHOT_DIR")) {
    runCommand("import -window " + *viewer + " " + (std::filesystem::path(keep) / "app-model-licenses.png").string() +
               " 2>/dev/null");
  }
  // Escape goes to whichever window has the focus, so sending it earlier could reach the settings
  // window instead.
  ASSERT_TRUE(test::eventually([&] { return focusedWindow() == *viewer; })) << "the viewer did not take the keyboard";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  runCommand("xdotool key Escape");
  EXPECT_TRUE(test::eventually([&] { return !mappedWindow("Model Licenses & Notices", "920x660"); }))
      << runCommand("xwininfo -root -tree 2>/dev/null");
  EXPECT_TRUE(mappedWindow("Settings", "620x560").has_value()) << "the settings window stays";

  ::kill(app->pid(), SIGTERM);
  int status = -1;
  // WNOHANG makes this a poll with a time limit, so an application that ignores the signal fails
  // the test instead of hanging it.
  ASSERT_TRUE(test::eventually([&] { return ::waitpid(app->pid(), &status, WNOHANG) == app->pid(); }));
  app.reset();
  // A process killed by SIGTERM's default action would not count as exited, so this proves that
  // the application handled the signal and shut down with code 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string log = test::readFile(home.root() / "app.log");
  // QML errors do not end the process, so they are looked for in its log; ".qml:" is how a warning
  // names its source line.
  for (const char* complaint : {"TypeError", "ReferenceError", ".qml:"}) {
    EXPECT_EQ(log.find(complaint), std::string::npos) << complaint << "\n" << log;
  }
}

}  // namespace
}  // namespace mirel::app
