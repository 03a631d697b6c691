// The built binary's AI tab: with the features on and the built-in provider
// the embedded server listens at launch on MIREL_LLM_PORT; on the AI tab a
// click on the blue "Enable AI Features" switch turns the features off, the
// server stops and the port is free, "[Settings] llmEnabled changed from
// true to false" is on standard output and settings.json holds false.
// Watched from outside: xwininfo finds the window, `import` reads its pixels,
// xdotool clicks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <optional>
#include <regex>
#include <thread>

#include "child_process.h"
#include "app_window_support.h"
#include "desktop_test_support.h"
#include "support/temp_env.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Centre of the solid areas below the tab bar that `match` accepts: pixels
// whose 3x3 neighbourhood all match, so a switch's track counts and the
// coloured fringes of subpixel-rendered text (one pixel wide, all over the
// page) do not; nothing for fewer than 10.
template <class Match>
std::optional<std::pair<int, int>> centreOf(const Pixels& p, Match match) {
  const auto solid = [&](int x, int y) {
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if (!match(p.at(x + dx, y + dy))) return false;
    return true;
  };
  int n = 0;
  long sx = 0, sy = 0;
  for (int y = 41; y + 1 < p.h; ++y) {
    for (int x = 1; x + 1 < p.w; ++x) {
      if (solid(x, y)) {
        ++n;
        sx += x;
        sy += y;
      }
    }
  }
  if (n < 10) return std::nullopt;
  return std::make_pair(static_cast<int>(sx / n), static_cast<int>(sy / n));
}

// The dark theme's accent (#7abcff): the switch's track while on.
bool accent(const unsigned char* c) { return std::abs(c[0] - 0x7a) < 24 && std::abs(c[1] - 0xbc) < 24 && c[2] > 230; }
// The status mark's green (#30d158).
bool green(const unsigned char* c) { return c[1] > 170 && c[0] < 110 && c[2] < 130; }

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// From the popover's footer to the settings window's AI tab, which ends up
// in `settings`; grabs go to `scratch`, failures quote the app's log.
void openAiTab(const Window& popover, std::optional<Window>& settings, const fs::path& scratch,
               const fs::path& appLog) {
  std::this_thread::sleep_for(500ms);
  click(popover, 36, popover.h - 24);  // the footer's settings button
  ASSERT_TRUE(eventually([&] { return (settings = findWindow("Settings", 620, 560)).has_value(); }))
      << readFile(appLog);
  std::this_thread::sleep_for(500ms);
  // The window may map before its first frame on a busy machine.
  std::vector<std::pair<int, int>> labels;
  ASSERT_TRUE(eventually([&] { return (labels = tabLabels(grab(*settings, scratch), 30)).size() == 9u; }))
      << labels.size() << " tab labels";
  click(*settings, (labels[8].first + labels[8].second) / 2, 15);  // "AI"
}

class AppBinaryAi : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
    fs::create_directories(home_.configHome() / "Mirel");
    writeFile(home_.configHome() / "Mirel/settings.json",
              R"({"selectedModel": "none", "llmEnabled": true, "llmProvider": "builtin", "sessionRetentionDays": 0,)"
              // The generation switches off: the features' switch is the only blue one.
              R"( "autoGenerateTitle": false, "autoGenerateSummary": false, "autoGenerateTags": false,)"
              R"( "autoGenerateSentiment": false})");
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, home_.root() / "app.log");
  }
  void TearDown() override {
    if (app_) app_->stop();
  }

  IsolatedHome home_;
  const int port_ = freePort();
  ScopedEnv portEnv_{"MIREL_LLM_PORT", std::to_string(port_)};
  // A machine fast enough for every built-in chat model, whatever this one
  // measures under load: no speed warning changes the tab's layout.
  ScopedEnv fastProducts_{"MIREL_PROBE_SGEMMGFLOPS", "5000"};
  ScopedEnv fastReads_{"MIREL_PROBE_READBANDWIDTHGBPS", "1000"};
  std::unique_ptr<ChildProcess> app_;
};

TEST_F(AppBinaryAi, SwitchingTheFeaturesOffStopsTheEmbeddedServer) {
  ASSERT_TRUE(eventually([&] { return listening(port_); })) << "the server starts at launch\n"
                                                            << readFile(home_.root() / "app.log");
  std::optional<Window> popover, settings;
  ASSERT_TRUE(eventually([&] { return (popover = findWindow("Mirel", 500, 500)).has_value(); }))
      << readFile(home_.root() / "app.log");
  const fs::path scratch = home_.root() / "settings.png";
  ASSERT_NO_FATAL_FAILURE(openAiTab(*popover, settings, scratch, home_.root() / "app.log"));

  Pixels page;
  std::optional<std::pair<int, int>> toggle;
  ASSERT_TRUE(eventually([&] {
    page = grab(*settings, scratch);
    return (toggle = centreOf(page, accent)).has_value() && centreOf(page, green).has_value();
  })) << "no blue switch and green \"Running\" on the AI tab";
  keep(scratch, "settings-binary-ai-on.png");
  click(*settings, toggle->first, toggle->second);

  EXPECT_TRUE(eventually([&] { return !listening(port_); })) << readFile(home_.root() / "app.log");
  EXPECT_TRUE(eventually([&] {
    std::string stored = readFile(home_.configHome() / "Mirel/settings.json");
    std::erase_if(stored, [](char c) { return c == ' ' || c == '\n'; });
    return stored.find(R"("llmEnabled":false)") != std::string::npos;
  }));
  EXPECT_TRUE(eventually([&] {
    return readFile(home_.root() / "app.log").find("[Settings] llmEnabled changed from true to false\n") !=
           std::string::npos;
  })) << readFile(home_.root() / "app.log");
  EXPECT_TRUE(eventually([&] {
    page = grab(*settings, scratch);
    // The switch's own track, not the focus frame the click left around it.
    int lit = 0;
    for (int y = toggle->second - 3; y <= toggle->second + 3; ++y)
      for (int x = toggle->first - 6; x <= toggle->first + 6; ++x)
        if (x >= 0 && y >= 0 && x < page.w && y < page.h && accent(page.at(x, y))) ++lit;
    return !centreOf(page, green).has_value() && lit == 0;
  })) << "still \"Running\" or still on";
  keep(scratch, "settings-binary-ai-off.png");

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


// The chat model a launch picks for this machine's speed (the probe's figures
// forced), and the AI tab's warning beside the model picker as a screen
// reader gets it: the Settings window's showing texts over AT-SPI.
struct SpeedCase {
  const char* name;
  const char* storedModel;  // nullptr: never stored
  const char* sgemmGflops;
  const char* readGBps;
  const char* modelAfter;  // settings.json's llmModel after the launch (nullptr: still none)
  const char* checkLine;   // the launch's log line about the choice (nullptr: none at all)
  const char* warnedName;  // the model the tab warns about (nullptr: no warning)
};

void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.name; }

class AppBinaryAiMachineSpeed : public testing::TestWithParam<SpeedCase> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
    const SpeedCase& c = GetParam();
    fs::create_directories(home_.configHome() / "Mirel");
    std::string stored =
        R"({"selectedModel": "none", "llmEnabled": true, "llmProvider": "builtin", "sessionRetentionDays": 0,)"
        R"( "autoGenerateTitle": false, "autoGenerateSummary": false, "autoGenerateTags": false,)"
        R"( "autoGenerateSentiment": false)";
    if (c.storedModel) stored += std::string(R"(, "llmModel": ")") + c.storedModel + "\"";
    writeFile(home_.configHome() / "Mirel/settings.json", stored + "}");
    sgemm_.emplace("MIREL_PROBE_SGEMMGFLOPS", c.sgemmGflops);
    bandwidth_.emplace("MIREL_PROBE_READBANDWIDTHGBPS", c.readGBps);
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, home_.root() / "app.log");
  }
  void TearDown() override {
    if (app_) app_->stop();
  }
  std::string log() const { return readFile(home_.root() / "app.log"); }
  std::string storedSettings() const { return readFile(home_.configHome() / "Mirel/settings.json"); }
  // Empty until the app has registered on the accessibility bus.
  static std::string settingsTexts() {
    return runCommand("/usr/bin/python3 " MIREL_ACCESSIBLE_TEXTS " Settings 2>/dev/null");
  }

  IsolatedHome home_;
  const int port_ = freePort();
  ScopedEnv portEnv_{"MIREL_LLM_PORT", std::to_string(port_)};
  ScopedEnv offline_{"HF_HUB_OFFLINE", "1"};
  // Qt's bridge to the accessibility bus, on without a screen reader running.
  ScopedEnv accessible_{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"};
  std::optional<ScopedEnv> sgemm_, bandwidth_;
  std::unique_ptr<ChildProcess> app_;
};

TEST_P(AppBinaryAiMachineSpeed, ChoosesTheChatModelAndTheAiTabWarnsWhenItCannotFinishInTime) {
  const SpeedCase& c = GetParam();
  std::optional<Window> popover, settings;
  ASSERT_TRUE(eventually([&] { return (popover = findWindow("Mirel", 500, 500)).has_value(); })) << log();
  // The choice is made at launch, before the popover is up.
  ASSERT_TRUE(eventually([&] { return listening(port_); })) << log();
  const std::regex storedModel(R"re("llmModel"\s*:\s*"([^"]*)")re");
  std::smatch m;
  const std::string stored = storedSettings();
  if (c.modelAfter) {
    ASSERT_TRUE(std::regex_search(stored, m, storedModel)) << stored;
    EXPECT_EQ(m[1].str(), c.modelAfter) << stored;
  } else {
    EXPECT_FALSE(std::regex_search(stored, m, storedModel)) << stored;
  }
  const std::string launchLog = log();
  if (c.checkLine) EXPECT_NE(launchLog.find(c.checkLine), std::string::npos) << launchLog;
  else EXPECT_EQ(launchLog.find("Default chat model check"), std::string::npos) << launchLog;

  const fs::path scratch = home_.root() / "settings.png";
  ASSERT_NO_FATAL_FAILURE(openAiTab(*popover, settings, scratch, home_.root() / "app.log"));

  // The model section is read once its status row, or the speed warning
  // above it (which can push that row below the fold), is showing.
  std::string texts;
  ASSERT_TRUE(eventually([&] {
    texts = settingsTexts();
    return texts.find("Model Status") != std::string::npos || texts.find("On this computer") != std::string::npos;
  }, 20s))
      << "the AI tab's model section is not showing:\n"
      << texts;
  grab(*settings, scratch);
  keep(scratch, (std::string("settings-binary-ai-speed-") + c.name + ".png").c_str());
  if (!c.warnedName) {
    EXPECT_EQ(texts.find("On this computer"), std::string::npos) << texts;
    return;
  }
  // The warning names the model and the same estimate as the launch's log
  // line, when the launch made one.
  const std::regex warning(std::string("On this computer ") + c.warnedName +
                           R"re( is expected to need about (\d+) s for the longest summary request, more than its 180 s time-out\. No built-in model finishes in time here: use an external server \(Provider: External Server\) or turn off automatic generation below\.)re");
  ASSERT_TRUE(std::regex_search(texts, m, warning)) << texts;
  const std::regex logged(R"re(the longest request takes about (\d+) s of 180 s)re");
  std::smatch l;
  if (c.checkLine) {
    ASSERT_TRUE(std::regex_search(launchLog, l, logged)) << launchLog;
    EXPECT_EQ(m[1].str(), l[1].str()) << launchLog;
  }
  EXPECT_GT(std::stoi(m[1].str()), 180);
}

// 20 GFLOP/s and 12 GB/s fit no built-in model; 5,000 GFLOP/s and 1,000 GB/s
// fit the default one.
const SpeedCase kSpeedCases[] = {
    {"fresh_slow", nullptr, "20", "12", "llama3.2-1b",
     "Default chat model check: no built-in model fits this machine; chose the smallest, Llama 3.2 1B (20 GFLOP/s, "
     "12.0 GB/s: the longest request takes about",
     "Llama 3.2 1B"},
    {"fresh_fast", nullptr, "5000", "1000", nullptr, "Default chat model check: Qwen 2.5 7B fits this machine", nullptr},
    {"stored_slow", "qwen3", "20", "12", "qwen3", nullptr, "Qwen 2.5 7B"},
    {"stored_fast", "llama3.2", "5000", "1000", "llama3.2", nullptr, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, AppBinaryAiMachineSpeed, testing::ValuesIn(kSpeedCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirel::test
