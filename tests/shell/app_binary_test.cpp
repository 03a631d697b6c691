// The built binary under the GUI fixture: the tray icon embeds, the popover
// opens at it by itself, clicks on the icon close and open it, and SIGTERM
// runs the shut-down and exits 0. Watched from outside with xwininfo,
// xdotool and import.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "desktop_test_support.h"
#include "support/loopback_client.h"
#include "support/temp_env.h"

namespace mirel::test {
namespace {

using namespace std::chrono_literals;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// The application's windows from the X tree: "<id> "Mirel": ("mirel" ...)  WxH+x+y  +absX+absY".
std::vector<std::pair<std::string, Rect>> mirelWindows() {
  std::vector<std::pair<std::string, Rect>> out;
  const std::string tree = runCommand("xwininfo -root -tree 2>/dev/null");
  static const std::regex line(R"re((0x[0-9a-f]+) "Mirel": \("mirel" "Mirel"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
  for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it) {
    const auto& m = *it;
    out.push_back({m[1], Rect{std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[2]), std::stoi(m[3])}});
  }
  return out;
}

bool viewable(const std::string& id) {
  return runCommand("xwininfo -id " + id + " 2>/dev/null").find("IsViewable") != std::string::npos;
}

std::optional<std::pair<std::string, Rect>> find(int w, int h, bool mustBeViewable) {
  for (auto& [id, r] : mirelWindows()) {
    if (r.w == w && r.h == h && (!mustBeViewable || viewable(id))) return std::make_pair(id, r);
  }
  return std::nullopt;
}

class AppBinary : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
    std::filesystem::create_directories(home_.configHome() / "Mirel");
    // No transcription model: the launch needs no model files and shows no alert.
    writeFile(home_.configHome() / "Mirel/settings.json", R"({"selectedModel": "none", "llmEnabled": false})");
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, home_.root() / "app.log");
  }
  void TearDown() override {
    if (app_) app_->stop();
  }

  IsolatedHome home_;
  std::unique_ptr<ChildProcess> app_;
};

TEST_F(AppBinary, TrayIconEmbedsPopoverOpensAtItClicksToggleAndSigtermQuitsCleanly) {
  std::optional<std::pair<std::string, Rect>> icon, popover;
  // The icon's window shows at the screen's origin for a moment before the
  // tray embeds it: wait until it sits in the tray's half of the screen.
  ASSERT_TRUE(eventually([&] { return (icon = find(22, 22, true)).has_value() && icon->second.x > 1280 / 2; }))
      << readFile(home_.root() / "app.log");
  // trayer sits at the top right of the 1280 x 800 screen.
  EXPECT_GT(icon->second.x, 1280 / 2);
  EXPECT_LT(icon->second.y, 50);

  ASSERT_TRUE(eventually([&] { return (popover = find(500, 500, true)).has_value(); })) << "no popover";
  const Rect p = popover->second;
  EXPECT_EQ(p.y, icon->second.y + icon->second.h) << "right below the icon";
  EXPECT_LE(p.x + p.w, 1280);
  EXPECT_LE(p.x, icon->second.x);

  std::this_thread::sleep_for(500ms);  // let the first frame render
  runCommand("import -window root " + (home_.root() / "launch.png").string() + " 2>/dev/null");
  if (const char* keep = std::getenv("MIREL_SCREENSHOT_DIR")) {
    std::filesystem::copy_file(home_.root() / "launch.png", std::filesystem::path(keep) / "shell-launch.png",
                               std::filesystem::copy_options::overwrite_existing);
  }

  const std::string click = "xdotool mousemove " + std::to_string(icon->second.x + 11) + " " +
                            std::to_string(icon->second.y + 11) + " click 1";
  runCommand(click);
  EXPECT_TRUE(eventually([&] { return !viewable(popover->first); })) << "a click did not close the popover";
  std::this_thread::sleep_for(400ms);
  runCommand(click);
  EXPECT_TRUE(eventually([&] { return viewable(popover->first); })) << "a second click did not open it";

  ::kill(app_->pid(), SIGTERM);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return ::waitpid(app_->pid(), &status, WNOHANG) == app_->pid(); }));
  app_.reset();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = readFile(home_.root() / "app.log");
  EXPECT_NE(log.find("Application will terminate"), std::string::npos) << log;
  EXPECT_EQ(log.find("TypeError"), std::string::npos) << log;
}

// The popover's "Settings" button opens the settings window: a 620 x 560
// top-level window of its own, on the General tab, with no QML complaint.
TEST_F(AppBinary, ThePopoversSettingsButtonOpensTheSettingsWindow) {
  std::optional<std::pair<std::string, Rect>> popover;
  ASSERT_TRUE(eventually([&] { return (popover = find(500, 500, true)).has_value(); }))
      << readFile(home_.root() / "app.log");
  std::this_thread::sleep_for(500ms);  // let the first frame render
  const Rect p = popover->second;
  // The button sits in the footer's leading corner, inside the 12-pixel margin.
  runCommand("xdotool mousemove " + std::to_string(p.x + 36) + " " + std::to_string(p.y + p.h - 24) + " click 1");
  static const std::regex settingsLine(R"re((0x[0-9a-f]+) "Settings": \("mirel" "Mirel"\)\s+620x560)re");
  std::string settingsId;
  ASSERT_TRUE(eventually([&] {
    const std::string tree = runCommand("xwininfo -root -tree 2>/dev/null");
    std::smatch m;
    if (!std::regex_search(tree, m, settingsLine) || !viewable(m[1])) return false;
    settingsId = m[1];
    return true;
  })) << runCommand("xwininfo -root -tree 2>/dev/null") << readFile(home_.root() / "app.log");
  std::this_thread::sleep_for(500ms);
  if (const char* keep = std::getenv("MIREL_SCREENSHOT_DIR")) {
    runCommand("import -window " + settingsId + " " + (std::filesystem::path(keep) / "settings-window.png").string() +
               " 2>/dev/null");
  }
  ::kill(app_->pid(), SIGTERM);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return ::waitpid(app_->pid(), &status, WNOHANG) == app_->pid(); }));
  app_.reset();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string log = readFile(home_.root() / "app.log");
  for (const char* complaint : {"TypeError", "ReferenceError", "Failed to create the settings window", ".qml:"}) {
    EXPECT_EQ(log.find(complaint), std::string::npos) << complaint << "\n" << log;
  }
}

// The running application serves the OpenAI-compatible API on its port; a
// completion for a model that is not downloaded, with the model hub out of
// reach, gets a clear OpenAI-shaped error that says the load failed.
TEST(AppBinaryServer, AnswersHealthModelsAndCompletionsOnItsPort) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
  IsolatedHome home;
  std::filesystem::create_directories(home.configHome() / "Mirel");
  writeFile(home.configHome() / "Mirel/settings.json", R"({"selectedModel": "none", "llmEnabled": true})");
  const int port = freeLoopbackPort();
  ScopedEnv portSetting("MIREL_LLM_PORT", std::to_string(port));
  auto app = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, home.root() / "app.log");

  LoopbackAnswer health;
  ASSERT_TRUE(eventually([&] { return (health = loopbackRequest(port, "GET", "/health")).status != 0; }, 30s))
      << readFile(home.root() / "app.log");
  EXPECT_EQ(health.status, 200) << health.body;
  const auto healthJson = nlohmann::json::parse(health.body, nullptr, false);
  EXPECT_TRUE(healthJson.is_object() && healthJson.value("status", std::string()) == "ok") << health.body;

  const auto models = loopbackRequest(port, "GET", "/v1/models");
  EXPECT_EQ(models.status, 200) << models.body;
  const auto modelsJson = nlohmann::json::parse(models.body, nullptr, false);
  EXPECT_TRUE(modelsJson.is_object() && modelsJson["data"].size() == 5u) << models.body;

  const auto completion = loopbackRequest(port, "POST", "/v1/chat/completions",
                                          R"({"model": "qwen3", "messages": [{"role": "user", "content": "Hi"}]})");
  EXPECT_EQ(completion.status, 503) << completion.body;
  const auto error = nlohmann::json::parse(completion.body, nullptr, false);
  ASSERT_TRUE(error.is_object() && error.contains("error")) << completion.body;
  EXPECT_EQ(error["error"].value("type", std::string()), "model_load_error") << completion.body;
  const std::string message = error["error"].value("message", std::string());
  EXPECT_EQ(message.rfind("Failed to load model 'qwen3': Could not connect to the model hub", 0), 0u) << message;

  ::kill(app->pid(), SIGTERM);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return ::waitpid(app->pid(), &status, WNOHANG) == app->pid(); }));
  app.reset();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string log = readFile(home.root() / "app.log");
  EXPECT_NE(log.find("Embedded LLM server started on port " + std::to_string(port)), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to start"), std::string::npos) << log;
  // The server's console lines reached standard output, whole and in the
  // order the requests came, by the time the application ended.
  std::size_t at = 0;
  for (const char* line : {"[HTTPHandler] Received request head: GET /health\n",
                           "[HTTPHandler] Processing request: GET /health\n",
                           "[HTTPHandler] Received request head: GET /v1/models\n",
                           "[HTTPHandler] Models response sent\n",
                           "[HTTPHandler] Received request head: POST /v1/chat/completions\n",
                           "[HTTPHandler] Dispatching to CompletionsHandler...\n",
                           "[HTTPHandler] CompletionsHandler.handle completed\n"}) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << log;
  }
  // Shut-down stopped the server.
  EXPECT_EQ(loopbackRequest(port, "GET", "/health").status, 0);
}

}  // namespace
}  // namespace mirel::test
