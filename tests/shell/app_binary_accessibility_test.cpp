// Every interactive control of every view and window, as a screen reader
// finds it over AT-SPI: each has a role and a name. The built binary under
// the desktop fixtures is walked through its views by the names it gives
// (the popover's browser in both modes, a session's two tabs and its actions
// menu, the "+" sheet, the audio-source menu, and the nine tabs of the
// settings window); in each, the controls with no name are listed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "accessible_support.h"
#include "app_window_support.h"
#include "base/event_bus.h"
#include "child_process.h"
#include "desktop_test_support.h"
#include "session/session_store.h"
#include "support/loopback_client.h"
#include "support/temp_env.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The popover: 500 wide, at least 500 high.
std::optional<Window> findPopover() {
  const std::string tree = runCommand("xwininfo -root -tree 2>/dev/null");
  const std::regex line(R"re((0x[0-9a-f]+) "Mirel": \("mirel" "Mirel"\)\s+500x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
  for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it) {
    const auto& m = *it;
    if (std::stoi(m[2]) < 500) continue;
    if (runCommand("xwininfo -id " + m[1].str() + " 2>/dev/null").find("IsViewable") == std::string::npos) continue;
    return Window{m[1], std::stoi(m[3]), std::stoi(m[4]), 500, std::stoi(m[2])};
  }
  return std::nullopt;
}

class AppBinaryAccessibility : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
    fs::create_directories(home_.configHome() / "Mirel");
    // One finished session of 60 words with a tag: both tabs and the chips show.
    const fs::path folder = home_.dataHome() / "Mirel" / "sessions";
    base::EventBus bus;
    session::SessionStore::Dependencies deps;
    deps.sessionsDirectory = [folder] { return std::optional<fs::path>(folder); };
    deps.bus = &bus;
    session::SessionStore store(deps);
    const auto s = store.createSession("Planning", session::AudioSource::microphone);
    session::TranscriptSegment seg;
    for (int i = 0; i < 60; ++i) seg.text += (i ? " word" : "word") + std::to_string(i);
    seg.endTime = 30;
    store.appendSegment(s.id, seg);
    store.stopRecording(s.id);
    store.updateTags(s.id, {"budget"});
    store.updateProcessingState(s.id, session::Session::ProcessingState::completed);
  }
  void TearDown() override {
    if (!app_) return;
    ::kill(app_->pid(), SIGTERM);
    int status = -1;
    EXPECT_TRUE(eventually([&] { return ::waitpid(app_->pid(), &status, WNOHANG) == app_->pid(); }));
    app_.reset();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  fs::path log() const { return home_.root() / "app.log"; }

  // The controls showing in the window titled `title` once `ready` (a name)
  // shows among them; each unnamed one is reported under `view`.
  void expectNamed(const std::string& view, const std::string& title, const std::string& ready) {
    std::vector<AccessibleControl> controls;
    const bool shown = eventually([&] {
      controls = accessibleControls(title);
      for (const auto& c : controls)
        if (c.name == ready) return true;
      return false;
    }, 20s);
    ASSERT_TRUE(shown) << view << ": \"" << ready << "\" never showed";
    std::ostringstream unnamed, all;
    std::size_t count = 0;
    for (const auto& c : controls) {
      all << "  " << c.role << " \"" << c.name << "\"\n";
      EXPECT_FALSE(c.role.empty()) << view;
      if (c.name.empty()) {
        ++count;
        unnamed << "  " << c.role << "\n";
      }
    }
    EXPECT_EQ(count, 0u) << view << ": controls without a name:\n" << unnamed.str() << "all of them:\n" << all.str();
    ++views_;
  }

  IsolatedHome home_;
  ScopedEnv accessible_{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"};
  ScopedEnv offline_{"HF_HUB_OFFLINE", "1"};
  ScopedEnv port_{"MIREL_LLM_PORT", std::to_string(freeLoopbackPort())};
  ScopedEnv fastProducts_{"MIREL_PROBE_SGEMMGFLOPS", "5000"};
  ScopedEnv fastReads_{"MIREL_PROBE_READBANDWIDTHGBPS", "1000"};
  std::unique_ptr<ChildProcess> app_;
  int views_ = 0;
};

TEST_F(AppBinaryAccessibility, EveryControlInEveryViewAndWindowHasANameAndARole) {
  writeFile(home_.configHome() / "Mirel/settings.json",
            R"({"selectedModel": "none", "llmEnabled": true, "llmProvider": "builtin", "sessionRetentionDays": 30, "audioSource": "microphone",
                "autoGenerateTitle": false, "autoGenerateSummary": false, "autoGenerateTags": false,
                "autoGenerateSentiment": false})");
  app_ = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, log());
  std::optional<Window> popover;
  ASSERT_TRUE(eventually([&] { return (popover = findPopover()).has_value(); }, 30s)) << readFile(log());
  std::this_thread::sleep_for(500ms);

  // The browser, in its list and then its calendar.
  ASSERT_NO_FATAL_FAILURE(expectNamed("the session list", "Mirel", "Record"));
  ASSERT_TRUE(clickNamed("Calendar", *popover));
  ASSERT_NO_FATAL_FAILURE(expectNamed("the calendar", "Mirel", "Previous Month"));
  ASSERT_TRUE(clickNamed("List", *popover));

  // The audio-source menu.
  ASSERT_TRUE(clickNamed("Audio Source: Microphone", *popover));
  ASSERT_NO_FATAL_FAILURE(expectNamed("the audio-source menu", "Mirel", "System Audio"));
  runCommand("xdotool key Escape");
  std::this_thread::sleep_for(300ms);

  // A session: its transcript, its summary tab, its actions menu.
  ASSERT_TRUE(clickNamed("Planning", *popover)) << accessibleTexts("Mirel");
  ASSERT_NO_FATAL_FAILURE(expectNamed("the session's transcript", "Mirel", "AI Summary"));
  ASSERT_TRUE(clickNamed("AI Summary", *popover));
  ASSERT_NO_FATAL_FAILURE(expectNamed("the session's summary", "Mirel", "Generate Summary"));
  ASSERT_TRUE(clickNamed("Session Actions", *popover)) << accessibleTexts("Mirel");
  ASSERT_NO_FATAL_FAILURE(expectNamed("the session's actions menu", "Mirel", "Copy Transcript"));
  runCommand("xdotool key Escape");
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(clickNamed("Back", *popover)) << accessibleTexts("Mirel");

  // The "+" sheet.
  ASSERT_TRUE(clickNamed("Create new session manually", *popover));
  ASSERT_NO_FATAL_FAILURE(expectNamed("the new-session sheet", "Mirel", "Close"));
  ASSERT_TRUE(clickNamed("Close", *popover));

  // The settings window, tab by tab.
  ASSERT_TRUE(clickNamed("Settings", *popover));
  std::optional<Window> settings;
  ASSERT_TRUE(eventually([&] { return (settings = findWindow("Settings", 620, 560)).has_value(); }, 20s))
      << readFile(log());
  std::this_thread::sleep_for(500ms);
  for (const char* tab : {"General", "Audio", "Models", "Voices", "Vocabulary", "Video", "Sessions", "Tags", "AI"}) {
    SCOPED_TRACE(tab);
    ASSERT_TRUE(clickNamed(tab, *settings)) << accessibleTexts("Settings");
    std::this_thread::sleep_for(300ms);
    ASSERT_NO_FATAL_FAILURE(expectNamed(std::string("the settings window's ") + tab + " tab", "Settings", tab));
  }
  EXPECT_EQ(views_, 16);
  const std::string text = readFile(log());
  for (const char* complaint : {"TypeError", "ReferenceError"})
    EXPECT_EQ(text.find(complaint), std::string::npos) << complaint << "\n" << text;
}

}  // namespace
}  // namespace mirel::test
