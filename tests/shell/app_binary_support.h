// Shared by the binary tests that drive the built `mirel` under the desktop
// fixtures by its accessible names: the popover, stored sessions to show,
// and a fixture that starts the binary in a home of its own and ends it
// with the check that it exited cleanly and its log holds no QML complaint.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accessible_support.h"
#include "app_window_support.h"
#include "base/event_bus.h"
#include "child_process.h"
#include "desktop_test_support.h"
#include "session/session_store.h"
#include "support/loopback_client.h"
#include "support/temp_env.h"

namespace mirel::test {

// The popover: 500 wide, at least 500 high (a notice may make it taller).
inline std::optional<Window> findPopover() {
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

// A finished session in the data folder before the binary starts.
struct StoredSession {
  std::string name = "Planning";
  int words = 60;                         // "word0 word1 ..." in one segment
  std::set<std::string> tags;
  std::vector<common::SpeakerId> turns;   // when set: one 4-second segment per turn, by that speaker
  bool withAudioAndVoices = false;        // an audio file and speaker segments (voice profiles can be made)
};

inline base::Uuid storeSession(const std::filesystem::path& dataHome, const StoredSession& wanted) {
  const std::filesystem::path folder = dataHome / "Mirel" / "sessions";
  base::EventBus bus;
  session::SessionStore::Dependencies deps;
  deps.sessionsDirectory = [folder] { return std::optional<std::filesystem::path>(folder); };
  deps.bus = &bus;
  session::SessionStore store(deps);
  const auto s = store.createSession(wanted.name, session::AudioSource::microphone);
  std::vector<session::SpeakerSegment> voices;
  if (wanted.turns.empty()) {
    session::TranscriptSegment seg;
    for (int i = 0; i < wanted.words; ++i) seg.text += (i ? " word" : "word") + std::to_string(i);
    seg.endTime = 30;
    store.appendSegment(s.id, seg);
  } else {
    double t = 0;
    for (std::size_t i = 0; i < wanted.turns.size(); ++i) {
      session::TranscriptSegment seg;
      seg.id = base::Uuid::random();
      for (int w = 0; w < wanted.words; ++w) seg.text += (w ? " turn" : "turn") + std::to_string(i * 100 + w);
      seg.speakerId = wanted.turns[i];
      seg.startTime = t;
      seg.endTime = t + 4;
      voices.push_back({wanted.turns[i], t, t + 4});
      t += 4;
      store.appendSegment(s.id, seg);
    }
  }
  store.stopRecording(s.id);
  if (wanted.withAudioAndVoices) {
    const std::filesystem::path audio = folder / (s.id.toString() + ".m4a");
    writeFile(audio, "");
    store.attachAudio(s.id, audio.string());
    store.attachSpeakerSegments(s.id, voices);
  }
  if (!wanted.tags.empty()) store.updateTags(s.id, wanted.tags);
  store.updateProcessingState(s.id, session::Session::ProcessingState::completed);
  return s.id;
}

// The binary in a home of its own, its accessibility bridge on, the model
// hub offline and its server on a port of its own.
class BinaryAppTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
    std::filesystem::create_directories(home_.configHome() / "Mirel");
  }
  void TearDown() override {
    if (!app_) return;
    ::kill(app_->pid(), SIGTERM);
    int status = -1;
    EXPECT_TRUE(eventually([&] { return ::waitpid(app_->pid(), &status, WNOHANG) == app_->pid(); }));
    app_.reset();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string text = readFile(log());
    for (const char* complaint : complaints())
      EXPECT_EQ(text.find(complaint), std::string::npos) << complaint << "\n" << text;
  }
  // Log lines that fail the test wherever they show.
  virtual std::vector<const char*> complaints() const { return {"TypeError", "ReferenceError"}; }

  // Writes the settings and starts the binary; `environment` ("NAME=value")
  // is the application's only. Waits for the popover when `popover`.
  void launch(const nlohmann::json& settings, const std::vector<std::string>& environment = {},
              bool popover = true) {
    writeFile(home_.configHome() / "Mirel/settings.json", settings.dump());
    std::vector<std::string> argv{"env"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(MIREL_APP_BINARY);
    app_ = std::make_unique<ChildProcess>(argv, log());
    if (!popover) return;
    ASSERT_TRUE(eventually([&] { return (popover_ = findPopover()).has_value(); }, std::chrono::seconds(30)))
        << readFile(log());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Settings on `tab`, from the popover's Settings button.
  void openSettingsTab(const char* tab) {
    ASSERT_TRUE(clickNamed("Settings", *popover_)) << accessibleTexts("Mirel");
    ASSERT_TRUE(eventually([&] { return (settings_ = findWindow("Settings", 620, 560)).has_value(); },
                           std::chrono::seconds(20)))
        << readFile(log());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(clickNamed(tab, *settings_)) << accessibleTexts("Settings");
  }
  std::filesystem::path log() const { return home_.root() / "app.log"; }
  bool logged(const std::string& text) const { return readFile(log()).find(text) != std::string::npos; }

  IsolatedHome home_;
  ScopedEnv accessible_{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"};
  ScopedEnv offline_{"HF_HUB_OFFLINE", "1"};
  ScopedEnv port_{"MIREL_LLM_PORT", std::to_string(freeLoopbackPort())};
  ScopedEnv fastProducts_{"MIREL_PROBE_SGEMMGFLOPS", "5000"};
  ScopedEnv fastReads_{"MIREL_PROBE_READBANDWIDTHGBPS", "1000"};
  std::unique_ptr<ChildProcess> app_;
  std::optional<Window> popover_, settings_;
};

}  // namespace mirel::test
