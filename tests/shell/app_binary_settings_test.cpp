// The built binary's settings window on the Sessions tab: with three stored
// sessions, a click on the "Sessions" tab, then on the red "Delete All
// Sessions" and on the alert's red "Delete All" removes every session file.
// Watched from outside: xwininfo finds the window, `import` reads its pixels,
// xdotool clicks.
#include <gtest/gtest.h>

#include <cstdlib>

#include <signal.h>
#include <sys/wait.h>

#include <optional>
#include <regex>
#include <thread>

#include "child_process.h"
#include "app_window_support.h"
#include "desktop_test_support.h"
#include "session/session_store.h"
#include "support/temp_env.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The dark theme's red (#ff9080), give or take antialiasing.
bool red(const unsigned char* c) { return c[0] > 230 && std::abs(c[1] - 0x90) < 24 && std::abs(c[2] - 0x80) < 24; }

// Centre of the pixels that are plainly the theme's red, in
// window coordinates; with `before`, only those that were not red in it.
std::optional<std::pair<int, int>> redCentre(const Pixels& p, const Pixels* before = nullptr) {
  int n = 0;
  long sx = 0, sy = 0;
  for (int y = 0; y < p.h; ++y) {
    for (int x = 0; x < p.w; ++x) {
      if (red(p.at(x, y)) && !(before && !before->rgb.empty() && red(before->at(x, y)))) {
        ++n;
        sx += x;
        sy += y;
      }
    }
  }
  if (n < 10) return std::nullopt;
  return std::make_pair(static_cast<int>(sx / n), static_cast<int>(sy / n));
}

class AppBinarySettings : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
    fs::create_directories(home_.configHome() / "Mirel");
    writeFile(home_.configHome() / "Mirel/settings.json",
              R"({"selectedModel": "none", "llmEnabled": false, "sessionRetentionDays": 0})");
    session::SessionStore::Dependencies d;
    d.sessionsDirectory = [this] { return std::optional(folder()); };
    session::SessionStore writer(d);
    for (int i = 0; i < 3; ++i) {
      session::Session s;
      s.id = base::Uuid::random();
      s.name = "Stored " + std::to_string(i);
      s.createdAt = s.updatedAt = std::chrono::system_clock::now() - std::chrono::hours(24 * (i + 1));
      writer.saveSession(s);
    }
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, home_.root() / "app.log");
  }
  void TearDown() override {
    if (app_) app_->stop();
  }
  fs::path folder() const { return home_.dataHome() / "Mirel" / "sessions"; }
  int sessionFiles() const {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(folder())) n += entry.path().string().ends_with(".json.gz");
    return n;
  }

  IsolatedHome home_;
  std::unique_ptr<ChildProcess> app_;
};

TEST_F(AppBinarySettings, DeleteAllSessionsThenDeleteAllRemovesEverySessionFile) {
  ASSERT_EQ(sessionFiles(), 3);
  std::optional<Window> popover, settings;
  ASSERT_TRUE(eventually([&] { return (popover = findWindow("Mirel", 500, 500)).has_value(); }))
      << readFile(home_.root() / "app.log");
  std::this_thread::sleep_for(500ms);
  click(*popover, 36, popover->h - 24);  // the footer's settings button
  ASSERT_TRUE(eventually([&] { return (settings = findWindow("Settings", 620, 560)).has_value(); }))
      << runCommand("xwininfo -root -tree 2>/dev/null") << readFile(home_.root() / "app.log");
  std::this_thread::sleep_for(500ms);

  const fs::path scratch = home_.root() / "settings.png";
  const Pixels first = grab(*settings, scratch);
  ASSERT_FALSE(first.rgb.empty());
  const auto labels = tabLabels(first, 30);
  keep(scratch, "settings-binary-general.png");
  std::string found;
  for (const auto& [from, to] : labels) found += " " + std::to_string(from) + "-" + std::to_string(to);
  ASSERT_EQ(labels.size(), 9u) << "General Audio Video Models Vocabulary Sessions Tags Voices AI:" << found;
  click(*settings, (labels[5].first + labels[5].second) / 2, 15);
  std::this_thread::sleep_for(400ms);
  // The Danger Zone is the page's last section: scroll down to it.
  runCommand("xdotool mousemove " + std::to_string(settings->x + 310) + " " + std::to_string(settings->y + 300) +
             " click --repeat 10 --delay 30 5");
  std::this_thread::sleep_for(400ms);

  Pixels page;
  std::optional<std::pair<int, int>> deleteAll;
  ASSERT_TRUE(eventually([&] {
    page = grab(*settings, scratch);
    return (deleteAll = redCentre(page)).has_value();
  })) << "no red \"Delete All Sessions\" on the page";
  keep(scratch, "settings-binary-sessions.png");
  click(*settings, deleteAll->first, deleteAll->second);
  std::this_thread::sleep_for(600ms);  // the alert's opening transition
  // The alert's red "Delete All" is the red that was not on the page.
  std::optional<std::pair<int, int>> confirm;
  const bool alerted = eventually([&] { return (confirm = redCentre(grab(*settings, scratch), &page)).has_value(); });
  keep(scratch, "settings-binary-alert.png");
  ASSERT_TRUE(alerted) << "no alert with a red \"Delete All\"";
  EXPECT_EQ(sessionFiles(), 3) << "nothing goes before the confirmation";
  click(*settings, confirm->first, confirm->second);
  EXPECT_TRUE(eventually([&] { return sessionFiles() == 0; })) << readFile(home_.root() / "app.log");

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
