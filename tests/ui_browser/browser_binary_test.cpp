// The browser in the built binary under the desktop fixture: sessions written
// before the launch are listed; keys typed into the search field narrow the
// list; a right-click on the row, "Delete" and the confirmation remove the
// session with its audio. Watched from outside through the view's debug
// lines, the files and grabs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <regex>
#include <thread>

#include "base/event_bus.h"
#include "child_process.h"
#include "session/session_store.h"
#include "support/temp_env.h"

namespace mirel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

struct Window {
  std::string id;
  int x = 0, y = 0;
};

std::optional<Window> popover() {
  const std::string tree = runCommand("xwininfo -root -tree 2>/dev/null");
  static const std::regex line(R"re((0x[0-9a-f]+) "Mirel": \("mirel" "Mirel"\)\s+500x500\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
  for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it) {
    const Window w{(*it)[1], std::stoi((*it)[2]), std::stoi((*it)[3])};
    if (runCommand("xwininfo -id " + w.id + " 2>/dev/null").find("IsViewable") != std::string::npos) return w;
  }
  return std::nullopt;
}

class BrowserBinary : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
    fs::create_directories(home_.configHome() / "Mirel");
    writeFile(home_.configHome() / "Mirel/settings.json", R"({"selectedModel": "none", "llmEnabled": false})");
  }
  void TearDown() override {
    if (app_) app_->stop();
  }
  fs::path sessions() const { return home_.dataHome() / "Mirel" / "sessions"; }
  std::string logText() const { return readFile(home_.root() / "app.log"); }
  int lastListed() const {
    const std::string all = logText();
    static const std::regex line(R"(Listing (\d+) sessions)");
    int n = -1;
    for (std::sregex_iterator it(all.begin(), all.end(), line), end; it != end; ++it) n = std::stoi((*it)[1]);
    return n;
  }
  void grab(const Window& w, const std::string& name) {
    if (const char* keep = std::getenv("MIREL_SCREENSHOT_DIR"))
      runCommand("import -window " + w.id + " " + (fs::path(keep) / (name + ".png")).string() + " 2>/dev/null");
  }
  void pointer(const Window& w, int x, int y, const std::string& then) {
    runCommand("xdotool mousemove " + std::to_string(w.x + x) + " " + std::to_string(w.y + y) + " " + then);
    std::this_thread::sleep_for(300ms);
  }

  IsolatedHome home_;
  ScopedEnv level_{"MIREL_LOG_LEVEL", "debug"};
  std::unique_ptr<ChildProcess> app_;
};

TEST_F(BrowserBinary, TypedKeysNarrowTheListAndARightClickDeletesAfterTheConfirmation) {
  // Two sessions of today, written as the application writes them.
  session::Session lab, budget;
  {
    base::EventBus bus;
    session::SessionStore::Dependencies deps;
    deps.sessionsDirectory = [this] { return std::optional(sessions()); };
    deps.bus = &bus;
    session::SessionStore writer(deps);
    const auto now = std::chrono::system_clock::now();
    lab.id = base::Uuid::random();
    lab.name = "Lab notes";
    lab.createdAt = lab.updatedAt = now;
    budget.id = base::Uuid::random();
    budget.name = "Budget";
    budget.createdAt = budget.updatedAt = now - 1s;
    const fs::path audio = sessions() / (lab.id.toString() + ".m4a");
    writeFile(audio, "audio");
    lab.audioFilePath = audio.string();
    writer.saveSession(lab);
    writer.saveSession(budget);
  }
  app_ = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, home_.root() / "app.log");
  std::optional<Window> w;
  ASSERT_TRUE(eventually([&] { return (w = popover()).has_value(); })) << logText();
  ASSERT_TRUE(eventually([&] { return lastListed() == 2; })) << logText();
  std::this_thread::sleep_for(500ms);  // the first frames
  grab(*w, "binary-browser");

  // The search field lies under the 57-pixel header, the 8-pixel gap, the
  // hint line and another gap: its middle is about 104 pixels down.
  pointer(*w, 200, 104, "click 1");
  runCommand("xdotool type --delay 80 ab");
  ASSERT_TRUE(eventually([&] { return lastListed() == 1; })) << logText();
  std::this_thread::sleep_for(300ms);
  grab(*w, "binary-browser-ab");

  // The one row lies below the results line; a right-click there opens its menu.
  pointer(*w, 250, 172, "click 3");
  pointer(*w, 250 + 30, 172 + 14, "click 1");
  ASSERT_TRUE(eventually([&] { return logText().find("Asking before deleting session " + lab.id.toString()) !=
                                      std::string::npos; }))
      << logText();
  std::this_thread::sleep_for(300ms);
  grab(*w, "binary-delete-confirmation");
  EXPECT_TRUE(fs::exists(sessions() / (lab.id.toString() + ".json.gz"))) << "nothing goes before the answer";

  // "Delete" is the confirmation's trailing button, in the dialog centred on the popover.
  pointer(*w, 385, 276, "click 1");
  ASSERT_TRUE(eventually([&] { return !fs::exists(sessions() / (lab.id.toString() + ".json.gz")); })) << logText();
  EXPECT_FALSE(fs::exists(sessions() / (lab.id.toString() + ".m4a")));
  EXPECT_TRUE(fs::exists(sessions() / (budget.id.toString() + ".json.gz")));
  EXPECT_TRUE(eventually([&] { return lastListed() == 0; })) << "the search lists nothing now";
  grab(*w, "binary-after-delete");

  ::kill(app_->pid(), SIGTERM);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return ::waitpid(app_->pid(), &status, WNOHANG) == app_->pid(); }));
  app_.reset();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string log = logText();
  for (const char* complaint : {"TypeError", "ReferenceError", ".qml:", "Popover view:"})
    EXPECT_EQ(log.find(complaint), std::string::npos) << complaint << "\n" << log;
}

}  // namespace
}  // namespace mirel::test
