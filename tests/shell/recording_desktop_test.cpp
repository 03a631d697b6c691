// Ctrl+Alt+Space records a session end to end inside the shell: the session file
// appears with isRecording true, the overlay maps at the bottom centre and
// the icon turns active; after 12 s of the pipe microphone a second Ctrl+Alt+Space
// stops it, the overlay goes, the audio is saved as AAC and the placeholder
// lists the session first.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QQuickItem>
#include <QScreen>
#include <atomic>
#include <cmath>
#include <thread>

#include "app/shell/desktop_shell.h"
#include "audio/audio_source_manager.h"
#include "child_process.h"
#include "common/settings_keys.h"
#include "qt_test_app.h"
#include "desktop_test_support.h"
#include "support/quick_items.h"
#include "support/temp_env.h"

namespace mirel::app {
namespace {

using namespace std::chrono_literals;
namespace keys = common::keys;
using test::NoAlerts;
using test::PipeMicrophone;

// Drives the real shell through one recording by synthetic key presses and checks what comes out
// in the store, on the screen and on disk. The settings, bus, store and source manager are locals
// that the shell reaches through raw pointers, so they are declared before it and outlive it. The
// test then moves in stages, and each stage spins the event loop until the last one has taken
// effect. The first key press must show up as a recording session before the second is sent,
// because the same shortcut both starts and stops.
TEST(RecordingDesktop, TheRecordingKeyRecordsAndStopsASessionWithOverlayIconAndAudioFile) {
  MIREL_REQUIRE_DISPLAY();
  if (!test::PipeSource::daemonPresent()) GTEST_SKIP() << "no PulseAudio fixture (scripts/ci/start-fixtures)";
  const test::PipeSource source;
  ASSERT_TRUE(source.loaded()) << source.error();
  test::TempDir dir;
  base::SettingsStore settings{std::nullopt};
  base::EventBus bus;
  session::SessionStore::Dependencies storeDeps;
  const auto sessions = dir.path() / "sessions";
  // Captures the local path by reference, so `sessions` has to be declared before the store and
  // outlive it.
  storeDeps.sessionsDirectory = [&] { return std::optional(sessions); };
  storeDeps.bus = &bus;
  session::SessionStore store(storeDeps);
  audio::AudioSourceManager::Dependencies sourceDeps;
  sourceDeps.store = &settings;
  audio::AudioSourceManager sources(sourceDeps);
  sources.setSelectedSource(session::AudioSource::microphone);

  settings.setString(keys::selectedModel, "none");
  settings.setBool(keys::llmEnabled, false);
  settings.setBool(keys::saveSessionAudio, true);
  settings.setString(keys::overlayMode, "waveform");
  AppDelegate::Dependencies deps;
  deps.settings = &settings;
  deps.bus = &bus;
  deps.sessionStore = &store;
  deps.audioSourceManager = &sources;
  deps.alertPresenter = std::make_shared<NoAlerts>();
  deps.printLine = [](const std::string&) {};
  DesktopShell shell(deps);
  shell.applicationDidFinishLaunching();
  ASSERT_TRUE(test::spinUntil([&] { return shell.popover().isShown(); }));

  // The pipe is being fed before the shortcut is pressed, so the recording has sound from its
  // start.
  PipeMicrophone microphone(source.fifo().c_str());
  test::runCommand("xdotool key ctrl+alt+space");
  // The emptiness check must come first: front() on an empty list is undefined.
  ASSERT_TRUE(test::spinUntil([&] { return !store.sessions().empty() && store.sessions().front().isRecording; }));
  // A copy, because the store's own entry changes when recording stops, while the id and name are
  // needed until the end.
  const session::Session started = store.sessions().front();
  const std::string upperId = started.id.toString();
  EXPECT_TRUE(std::filesystem::exists(sessions / (upperId + ".json.gz")));
  QQuickView* overlay = shell.overlay().window();
  ASSERT_TRUE(test::spinUntil([&] { return overlay && overlay->isExposed(); }));
  const QRect a = QGuiApplication::primaryScreen()->availableGeometry();
  // Centred across, with its top edge 140 above the bottom of the available area. On a 1280 x 720
  // area at 0,0 that gives x = (1280 - 250) / 2 = 515 and y = 720 - 140 = 580.
  EXPECT_EQ(overlay->geometry(), QRect(a.x() + (a.width() - 250) / 2, a.y() + a.height() - 140, 250, 40));
  EXPECT_TRUE(test::spinUntil([&] { return shell.statusItem().symbolName() == "waveform.circle.fill"; }));

  test::spinFor(12s);
  // togglePopover would hide a popover that is already up, hence the check first.
  if (!shell.popover().isShown()) shell.popover().togglePopover();
  test::spinFor(300ms);
  const auto shot = dir.path() / "recording.png";
  test::runCommand("import -window root " + shot.string() + " 2>/dev/null");
  if (const char* keep = std::getenv("MIREL_SCREENSHOT_DIR")) {
    std::filesystem::copy_file(shot, std::filesystem::path(keep) / "shell-recording.png",
                               std::filesystem::copy_options::overwrite_existing);
  }

  test::runCommand("xdotool key ctrl+alt+space");
  ASSERT_TRUE(test::spinUntil([&] { return !store.sessions().front().isRecording; }, 20s));
  EXPECT_TRUE(test::spinUntil([&] { return !overlay->isVisible(); }));
  const auto audioFile = sessions / (upperId + ".m4a");
  // Awaited apart from isRecording, with its own 20 s, since the path may be set after the session
  // has stopped. The assertion also guards the dereference in the next message.
  ASSERT_TRUE(test::spinUntil([&] { return store.sessions().front().audioFilePath.has_value(); }, 20s));
  ASSERT_TRUE(std::filesystem::exists(audioFile)) << *store.sessions().front().audioFilePath;
  const std::string probe = test::runCommand(
      "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels -of "
      "default=noprint_wrappers=1 " + audioFile.string());
  EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
  EXPECT_NE(probe.find("sample_rate=16000"), std::string::npos) << probe;
  EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;

  if (!shell.popover().isShown()) shell.popover().togglePopover();
  QList<QQuickItem*> names;
  // The predicate fills `names` itself, so once the wait succeeds the list is not empty and
  // front() is valid.
  ASSERT_TRUE(test::spinUntil([&] {
    names = test::itemsNamed(shell.popover().window()->rootObject(), "sessionName");
    return !names.isEmpty();
  }));
  // Sorted by vertical position, so the name compared is the one shown at the top, whatever order
  // the search returned.
  std::sort(names.begin(), names.end(), [](QQuickItem* x, QQuickItem* y) { return x->y() < y->y(); });
  EXPECT_EQ(names.front()->property("text").toString().toStdString(), started.name);

  shell.applicationWillTerminate();
  test::spinFor(50ms);
}

}  // namespace
}  // namespace mirel::app
