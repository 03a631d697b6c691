// The settings window as the shell makes it, on the fixture's X server with
// the PulseAudio daemon: opening on a pending tab maps a 620 x 560 window,
// the permission rows read what the system reports, and a real click on the
// dictation switch lands in settings.json.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>

#include "app/shell/settings_window.h"
#include "audio/audio_source_manager.h"
#include "base/event_bus.h"
#include "base/main_queue.h"
#include "base/settings_store.h"
#include "base/task_pool.h"
#include "child_process.h"
#include "common/constants.h"
#include "common/settings_keys.h"
#include "qt_test_app.h"
#include "speakers/speaker_diarization_service.h"
#include "support/quick_items.h"
#include "support/temp_env.h"

namespace mirel::app {
namespace {

using mirel::test::itemsNamed;

// Opens the settings window as the shell would and checks it from three sides: the view model's
// state, the QML items, and the X server's own window tree. The fixture holds the settings store,
// bus, pool and audio sources, and builds a window on request that borrows them, so a test can
// change the environment or the pending tab first. The pending tab is shared state: a test sets
// it, and the window takes and clears it when it opens. Permission states arrive later, so the
// tests spin the event loop for them.
class SettingsWindowDesktop : public testing::Test {
 protected:
  void SetUp() override {
    MIREL_REQUIRE_DISPLAY();
    common::registerDefaultSettings(store);
    audio::AudioSourceManager::Dependencies s;
    s.store = &store;
    sources = std::make_unique<audio::AudioSourceManager>(std::move(s));
  }
  // The window reads and clears the fixture's `pendingTab` through callbacks that capture `this`,
  // so a test can set it again between two openings of one window. The returned window must not
  // outlive the fixture.
  std::unique_ptr<SettingsWindow> make() {
    ui::settings::SettingsViewModel::Dependencies d;
    d.settings = &store;
    d.bus = &bus;
    d.pool = &pool;
    d.audioSourceManager = sources.get();
    d.diarization = speakers::makeNoSpeakerDiarization();
    d.pendingTab = [this] { return pendingTab; };
    d.clearPendingTab = [this] { pendingTab.reset(); };
    return std::make_unique<SettingsWindow>(std::move(d));
  }
  // Gives null when no item has the name, as value(0) on an empty list returns a default pointer.
  QQuickItem* item(SettingsWindow& w, const char* name) {
    return itemsNamed(w.window()->contentItem(), name).value(0);
  }
  // "<id> "Settings": (...)  620x560+x+y  +X+Y" lines of viewable windows.
  static int mappedSettingsWindows() {
    int count = 0;
    const std::string tree = test::runCommand("xwininfo -root -tree 2>/dev/null");
    std::size_t at = 0;
    // Each hit is cut to the end of its line and the search goes on from there, so a line counts
    // once even if it holds the title twice. On a last line without a newline `end` is npos, and
    // the next find from npos ends the loop.
    while ((at = tree.find("\"Settings\"", at)) != std::string::npos) {
      const std::size_t end = tree.find('\n', at);
      const std::string line = tree.substr(at, end - at);
      if (line.find("620x560") != std::string::npos) ++count;
      at = end;
    }
    return count;
  }

  // `home` comes first because the settings path is built from it, and `sources` comes after the
  // store it points to.
  test::IsolatedHome home;
  base::SettingsStore store{home.configHome() / "Mirel/settings.json"};
  base::EventBus bus;
  base::TaskPool pool{2};
  std::unique_ptr<audio::AudioSourceManager> sources;
  std::optional<std::string> pendingTab;
};

TEST_F(SettingsWindowDesktop, OpensOnThePendingTabWithGrantedRowsAndAClickWritesTheSetting) {
  pendingTab = "tags";
  auto settings = make();
  settings->openSettingsWindow();
  ASSERT_TRUE(settings->isOpen());
  // Opening consumes the pending tab, otherwise the next opening would jump to it again.
  EXPECT_FALSE(pendingTab);
  EXPECT_EQ(settings->viewModel()->selectedTab(), "tags");
  // Both conditions are polled together: Qt's exposed state and the server's window tree are
  // separate views of the window and need not change at the same moment.
  ASSERT_TRUE(test::spinUntil([&] { return settings->window()->isExposed() && mappedSettingsWindows() == 1; }))
      << test::runCommand("xwininfo -root -tree 2>/dev/null");
  EXPECT_EQ(settings->window()->size(), QSize(620, 560));

  // XTEST on Xvfb and the fixture's sound server with its null sink.
  ASSERT_TRUE(test::spinUntil([&] {
    return settings->viewModel()->hasAccessibilityPermission() && settings->viewModel()->hasScreenRecordingPermission();
  }, std::chrono::seconds(10))) << settings->viewModel()->screenRecordingStatus().toStdString();

  settings->viewModel()->selectTab("general");
  test::spinFor(std::chrono::milliseconds(300));
  const QString granted = QString::fromUtf8("\u2714 Granted");
  EXPECT_EQ(itemsNamed(item(*settings, "accessibilityRow"), "permissionStatus").value(0)->property("text"), granted);
  EXPECT_EQ(itemsNamed(item(*settings, "screenRecordingRow"), "permissionStatus").value(0)->property("text"), granted);
  QQuickItem* track = itemsNamed(item(*settings, "dictateSwitch"), "knobTrack").value(0);
  ASSERT_NE(track, nullptr);
  // Item to scene to screen, since xdotool moves the pointer in root window coordinates and the
  // window may be placed anywhere.
  const QPoint at = settings->window()->mapToGlobal(track->mapToScene(QPointF(track->width() / 2, track->height() / 2)).toPoint());
  test::runCommand("xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " click 1");
  // The click turns the switch from on to off, so the wait is for false.
  ASSERT_TRUE(test::spinUntil([&] { return !store.boolean(common::keys::dictateEnabled); }));
  // A second store on the same path has to get the value from the file, which shows that the click
  // was written out and not just held in memory.
  base::SettingsStore reread{home.configHome() / "Mirel/settings.json"};
  EXPECT_EQ(reread.storedValue(common::keys::dictateEnabled), base::SettingsStore::Value(false));
}

TEST_F(SettingsWindowDesktop, ADeadSoundServerShowsItsReasonInsteadOfAButton) {
  // Set before the window is made, so the permission check meets the dead address. Declared before
  // `settings`, it also stays in force until the window is gone.
  test::ScopedEnv deadServer("PULSE_SERVER", "unix:" + (home.root() / "no-such-socket").string());
  auto settings = make();
  settings->openSettingsWindow();
  auto* window = settings->viewModel();
  // The reason arrives while events are processed; until then the status is empty and the checks
  // below would prove nothing.
  ASSERT_TRUE(test::spinUntil([&] { return !window->screenRecordingStatus().isEmpty(); }, std::chrono::seconds(10)));
  EXPECT_FALSE(window->hasScreenRecordingPermission());
  window->selectTab("audio");
  test::spinFor(std::chrono::milliseconds(200));
  QQuickItem* row = item(*settings, "screenRecordingRow");
  ASSERT_NE(row, nullptr);
  QQuickItem* status = itemsNamed(row, "permissionStatus").value(0);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->property("text").toString(), window->screenRecordingStatus());
  // No button: there is no privacy pane to open on this system.
  EXPECT_TRUE(itemsNamed(row, "openSettingsButton").isEmpty());
}

TEST_F(SettingsWindowDesktop, ReopeningRaisesTheOneWindowAndClosingForgetsItsTab) {
  auto settings = make();
  settings->openSettingsWindow();
  QQuickWindow* first = settings->window();
  settings->viewModel()->selectTab("audio");
  // The tab is checked with no event loop in between, so the bus must have reached the view model
  // before post returns.
  bus.post(common::Constants::openVoiceProfilesSettings);
  EXPECT_EQ(settings->viewModel()->selectedTab(), "voiceProfiles");
  // A pending tab wins over the one selected in the open window, here "ai" over "voiceProfiles".
  pendingTab = "ai";
  settings->openSettingsWindow();
  EXPECT_EQ(settings->window(), first) << "no second window";
  EXPECT_EQ(settings->viewModel()->selectedTab(), "ai");
  settings->openSettingsWindow();  // a plain opening keeps the tab
  EXPECT_EQ(settings->viewModel()->selectedTab(), "ai");
  first->close();  // as the window manager's close button does
  test::spinFor(std::chrono::milliseconds(100));
  EXPECT_FALSE(settings->isOpen());
  // The pending tab was used up by an earlier opening and closing dropped "ai", so the window
  // starts on "general".
  settings->openSettingsWindow();
  EXPECT_EQ(settings->viewModel()->selectedTab(), "general");
}

}  // namespace
}  // namespace mirel::app
