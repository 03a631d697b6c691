// The built binary's settings window on the Voices tab: with one stored
// voice profile, a click on the "Voices" tab shows its row, and a click on
// the row's blue play button plays the sample into the null sink, heard on
// its monitor. Watched from outside: xwininfo, `import`, xdotool, parec.
#include <gtest/gtest.h>

#include <cstdlib>

#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <optional>
#include <regex>
#include <thread>

#include "audio/audio_utils.h"
#include "child_process.h"
#include "app_window_support.h"
#include "desktop_test_support.h"
#include "player_support.h"
#include "speakers/voice_profile_store.h"
#include "support/temp_env.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The dark theme's accent (#7abcff), give or take antialiasing.
bool accent(const unsigned char* c) { return std::abs(c[0] - 0x7a) < 24 && std::abs(c[1] - 0xbc) < 24 && c[2] > 230; }

// Centre of the accent pixels inside the box.
std::optional<std::pair<int, int>> accentCentre(const Pixels& p, int x0, int y0, int x1, int y1) {
  int n = 0;
  long sx = 0, sy = 0;
  for (int y = std::max(0, y0); y < std::min(p.h, y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(p.w, x1); ++x) {
      if (accent(p.at(x, y))) {
        ++n;
        sx += x;
        sy += y;
      }
    }
  }
  if (n < 8) return std::nullopt;
  return std::make_pair(static_cast<int>(sx / n), static_cast<int>(sy / n));
}

std::vector<float> tone(double hz, double seconds, float amplitude) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000));
  }
  return out;
}

class AppBinaryVoices : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) {
      GTEST_SKIP() << "no X server or sound server (scripts/ci/start-fixtures)";
    }
    fs::create_directories(home_.configHome() / "Mirel");
    writeFile(home_.configHome() / "Mirel/settings.json",
              R"({"selectedModel": "none", "llmEnabled": false, "sessionRetentionDays": 0})");
    speakers::VoiceProfileStore store(home_.dataHome() / "Mirel" / "voice_profiles");
    store.createProfile("Ann", {0.1f, 0.2f}, audio::AudioUtils::createWAVData(tone(440, 10.0, 0.5f)), 10.0);
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, home_.root() / "app.log");
  }
  void TearDown() override {
    if (app_) app_->stop();
  }

  IsolatedHome home_;
  std::unique_ptr<ChildProcess> app_;
};

TEST_F(AppBinaryVoices, TheVoicesTabPlaysAStoredProfilesSample) {
  std::optional<Window> popover, settings;
  ASSERT_TRUE(eventually([&] { return (popover = findWindow("Mirel", 500, 500)).has_value(); }))
      << readFile(home_.root() / "app.log");
  std::this_thread::sleep_for(500ms);
  click(*popover, 36, popover->h - 24);  // the footer's settings button
  ASSERT_TRUE(eventually([&] { return (settings = findWindow("Settings", 620, 560)).has_value(); }))
      << readFile(home_.root() / "app.log");
  std::this_thread::sleep_for(500ms);

  const fs::path scratch = home_.root() / "settings.png";
  // On a busy machine the first frames may not be drawn yet.
  std::vector<std::pair<int, int>> labels;
  ASSERT_TRUE(eventually([&] {
    const Pixels first = grab(*settings, scratch);
    if (first.rgb.empty()) return false;
    labels = tabLabels(first, 30);
    return labels.size() == 9u;
  })) << "the nine tab labels: found " << labels.size();
  click(*settings, (labels[7].first + labels[7].second) / 2, 15);  // "Voices"
  std::this_thread::sleep_for(500ms);

  // The row's play button: the accent on the right of the first section.
  std::optional<std::pair<int, int>> play;
  Pixels page;
  ASSERT_TRUE(eventually([&] {
    page = grab(*settings, scratch);
    return (play = accentCentre(page, 420, 40, 620, 200)).has_value();
  })) << "no blue play button in the row";
  keep(scratch, "settings-binary-voices.png");

  audio::test::MonitorRecorder monitor;
  const std::size_t from = monitor.size();
  click(*settings, play->first, play->second);
  // The button turns red ("stop.fill") while the sample plays.
  const bool turned = eventually([&] {
    const Pixels now = grab(*settings, scratch);
    return !now.rgb.empty() &&
           !accentCentre(now, play->first - 10, play->second - 10, play->first + 10, play->second + 10);
  }, 5s);
  keep(scratch, "settings-binary-voices-playing.png");
  EXPECT_TRUE(turned) << "still the blue play symbol";
  // Somewhere in the seconds after the click the sample's tone is heard.
  ASSERT_TRUE(monitor.waitFor(from + 16000 * 5, 15s));
  double best = 0;
  for (std::size_t at = from; at + 4000 <= from + 16000 * 5; at += 2000) {
    best = std::max(best, audio::test::toneAmplitude(monitor.samples(at, at + 4000), 440));
  }
  EXPECT_GT(best, 0.2) << readFile(home_.root() / "app.log");

  ::kill(app_->pid(), SIGTERM);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return ::waitpid(app_->pid(), &status, WNOHANG) == app_->pid(); }));
  app_.reset();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string log = readFile(home_.root() / "app.log");
  for (const char* complaint : {"TypeError", "ReferenceError", ".qml:"}) {
    EXPECT_EQ(log.find(complaint), std::string::npos) << complaint << "\n" << log;
  }
}

}  // namespace
}  // namespace mirel::test
