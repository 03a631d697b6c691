// Failures a new user meets, walked through the built binary under the
// desktop fixtures: each is said where the user looks (the view that started
// it, else one notice), with its Linux cause and the next step, and a
// failure repeated with an unchanged cause raises no second notice. Views
// are read and clicked over AT-SPI by name; notices are read from the
// fixture's notification server (dunst).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "app_binary_support.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t occurrences(const std::string& all, const std::string& text) {
  std::size_t n = 0;
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

// Every notice the notification server has shown, newest first.
std::string notices() {
  runCommand("dunstctl close-all");
  return runCommand("dunstctl history");
}

// A PulseAudio server of this test's own with no sink at all: nothing to
// record the desktop's sound from.
class SoundServerWithoutSink {
 public:
  SoundServerWithoutSink() {
    fs::create_directories(dir_.path() / "runtime");
    fs::permissions(dir_.path() / "runtime", fs::perms::owner_all);
    fs::create_directories(dir_.path() / "home");
    socket_ = dir_.path() / "native";
    writeFile(dir_.path() / "server.pa",
              "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string() + "\n");
    process_ = std::make_unique<ChildProcess>(
        // Off the session bus: the fixture's server holds PulseAudio's name there.
        std::vector<std::string>{"env", "HOME=" + (dir_.path() / "home").string(),
                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_.path() / "no-bus").string(),
                                 "XDG_RUNTIME_DIR=" + (dir_.path() / "runtime").string(), "pulseaudio", "-n", "-F",
                                 (dir_.path() / "server.pa").string(), "--daemonize=no", "--system=false",
                                 "--exit-idle-time=-1", "--disable-shm=yes"},
        dir_.path() / "pulse.log");
    ready_ = eventually([&] { return fs::exists(socket_); }, 20s);
  }
  bool ready() const { return ready_; }
  std::string address() const { return "unix:" + socket_.string(); }
  std::string log() const { return readFile(dir_.path() / "pulse.log"); }

 private:
  TempDir dir_;
  fs::path socket_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

class AppBinaryFailures : public BinaryAppTest {
 protected:
  void SetUp() override {
    BinaryAppTest::SetUp();
    if (IsSkipped()) return;
    // The server's history holds the earlier tests' notices too.
    before_ = notices();
  }
  void storeSession() { mirel::test::storeSession(home_.dataHome(), {}); }
  // Whether the window titled `title` shows a text holding every one of `parts`.
  static bool shows(const std::string& title, const std::vector<std::string>& parts, std::string& texts) {
    texts = accessibleTexts(title);
    std::istringstream lines(texts);
    for (std::string line; std::getline(lines, line);) {
      bool all = true;
      for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
      if (all) return true;
    }
    return false;
  }
  // How many notices titled `title` this test raised.
  std::size_t noticesTitled(const std::string& title) const {
    const std::string quoted = "\"" + title + "\"";
    return occurrences(notices(), quoted) - occurrences(before_, quoted);
  }

  std::string before_;
};

// Record with "System Audio" on a sound server with no output device: one
// notice with the sound server's reason and what to do, and no word of
// another system's permissions.
TEST_F(AppBinaryFailures, SystemAudioWithNoSinkSaysWhyAndWhatToDo) {
  SoundServerWithoutSink server;
  ASSERT_TRUE(server.ready()) << server.log();
  ASSERT_NO_FATAL_FAILURE(launch({{"selectedModel", "none"}, {"llmEnabled", false}, {"audioSource", "systemAudio"}},
                                 {"PULSE_SERVER=" + server.address()}));
  ASSERT_TRUE(clickNamed("Record", *popover_)) << accessibleTexts("Mirel");
  std::string shown;
  ASSERT_TRUE(eventually([&] { return (shown = notices()).find("System Audio Unavailable") != std::string::npos; }))
      << shown << readFile(log());
  EXPECT_NE(shown.find("The sound server has no output device to record from"), std::string::npos) << shown;
  EXPECT_NE(shown.find("choose Microphone in the audio-source menu"), std::string::npos) << shown;
  for (const char* foreign : {"Screen Recording", "System Settings"})
    EXPECT_EQ(shown.find(foreign), std::string::npos) << foreign << "\n" << shown;
  EXPECT_EQ(noticesTitled("System Audio Unavailable"), 1u);
  EXPECT_EQ(readFile(log()).find("Started recording session"), std::string::npos);
}

// "Clean Up Now" with no session old enough, and "Open Storage Folder" with
// nothing to open folders: the Sessions tab says so under its buttons.
TEST_F(AppBinaryFailures, TheSessionsTabSaysWhenThereIsNothingToCleanAndTheFolderCannotOpen) {
  storeSession();
  // No xdg-open, nor anything else, to open a folder with.
  const TempDir emptyPath;
  ASSERT_NO_FATAL_FAILURE(launch({{"selectedModel", "none"}, {"llmEnabled", false}, {"sessionRetentionDays", 30}},
                                 {"PATH=" + emptyPath.path().string()}));
  ASSERT_NO_FATAL_FAILURE(openSettingsTab("Sessions"));
  std::string texts;
  ASSERT_TRUE(clickNamed("Clean Up Now", *settings_)) << accessibleTexts("Settings");
  EXPECT_TRUE(eventually([&] {
    return shows("Settings", {"No session is older than 30 days", "Choose a shorter age"}, texts);
  })) << texts;
  ASSERT_TRUE(clickNamed("Open Storage Folder", *settings_));
  EXPECT_TRUE(eventually([&] {
    return shows("Settings", {"No application could open the storage folder", "file manager"}, texts);
  })) << texts << readFile(log());
  EXPECT_EQ(notices(), before_) << "said in the tab, not as a notice";
}

// AI on with the built-in model out of reach (the model hub offline): the AI
// Summary tab says why and what to do after Generate Summary, and the second
// failure with the same cause raises no second notice.
TEST_F(AppBinaryFailures, AnOfflineModelIsExplainedInTheSummaryTabAndNoticedOnce) {
  storeSession();
  ASSERT_NO_FATAL_FAILURE(launch({{"selectedModel", "none"}, {"llmEnabled", true}, {"llmProvider", "builtin"},
                                  {"autoGenerateTitle", false}, {"autoGenerateSummary", false},
                                  {"autoGenerateTags", false}, {"autoGenerateSentiment", false}}));
  ASSERT_TRUE(clickNamed("Planning", *popover_)) << accessibleTexts("Mirel");
  ASSERT_TRUE(clickNamed("AI Summary", *popover_)) << accessibleTexts("Mirel");
  std::string texts;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(clickNamed("Generate Summary", *popover_, 60s)) << accessibleTexts("Mirel") << readFile(log());
    EXPECT_TRUE(eventually([&] {
      return shows("Mirel", {"Failed to load model 'qwen3': The model hub is offline", "connect to the internet"},
                   texts);
    }, 60s)) << texts << readFile(log());
  }
  EXPECT_EQ(noticesTitled("Summary Generation Failed"), 1u) << notices();
  EXPECT_NE(readFile(log()).find("its cause has not changed"), std::string::npos) << readFile(log());
}

// A session last seen on its AI Summary tab, opened again after AI was
// turned off: the tab says why there is no summary and what to do, and the
// Transcript/AI Summary switch stays to get back to the transcript.
TEST_F(AppBinaryFailures, TurningAiOffNeverHidesTheTranscript) {
  storeSession();
  ASSERT_NO_FATAL_FAILURE(launch({{"selectedModel", "none"}, {"llmEnabled", true}, {"llmProvider", "builtin"},
                                  {"autoGenerateTitle", false}, {"autoGenerateSummary", false},
                                  {"autoGenerateTags", false}, {"autoGenerateSentiment", false}}));
  ASSERT_TRUE(clickNamed("Planning", *popover_)) << accessibleTexts("Mirel");
  ASSERT_TRUE(clickNamed("AI Summary", *popover_)) << accessibleTexts("Mirel");
  std::string texts;
  ASSERT_TRUE(eventually([&] { return shows("Mirel", {"Generate Summary"}, texts); })) << texts;
  // Straight from the summary tab to Settings (Back would choose the
  // transcript again).
  ASSERT_NO_FATAL_FAILURE(openSettingsTab("AI"));
  ASSERT_TRUE(clickNamed("Enable AI Features", *settings_)) << accessibleTexts("Settings");
  ASSERT_TRUE(eventually([&] {
    std::string stored = readFile(home_.configHome() / "Mirel/settings.json");
    std::erase_if(stored, [](char c) { return c == ' ' || c == '\n'; });
    return stored.find(R"("llmEnabled":false)") != std::string::npos;
  }));
  // Back to the popover, which closed when the settings window took over.
  if (!findPopover()) runCommand("xdotool key Escape");
  ASSERT_TRUE(eventually([&] {
    if ((popover_ = findPopover())) return true;
    const auto icon = findWindow("Mirel", 22, 22);
    if (icon) click(*icon, 11, 11);
    std::this_thread::sleep_for(700ms);
    return (popover_ = findPopover()).has_value();
  }, 20s));
  // The popover comes back on the session, or on the list it is picked from.
  if (!eventually([&] { return shows("Mirel", {"Back"}, texts); }, 3s))
    ASSERT_TRUE(clickNamed("Planning", *popover_)) << accessibleTexts("Mirel");
  EXPECT_TRUE(eventually([&] { return shows("Mirel", {"AI features disabled"}, texts); })) << texts;
  EXPECT_TRUE(shows("Mirel", {"Enable in Settings"}, texts)) << texts;
  ASSERT_TRUE(clickNamed("Transcript", *popover_)) << "no way back to the transcript:\n" << accessibleTexts("Mirel");
  EXPECT_TRUE(eventually([&] { return shows("Mirel", {"Copy Transcript"}, texts); })) << texts;
  EXPECT_FALSE(shows("Mirel", {"AI features disabled"}, texts)) << texts;
}

}  // namespace
}  // namespace mirel::test
