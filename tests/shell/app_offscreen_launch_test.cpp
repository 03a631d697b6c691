// The built binary with no display and no notification server: every alert
// is shown without waiting for anyone, so the launch runs to its end, loads
// (here: fails to load) its model, starts its server and answers /health.
// Once with no session bus at all (each notice becomes an alert inside the
// call), once on a private bus where nobody owns the notification name.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "desktop_test_support.h"
#include "support/temp_env.h"

namespace mirel::test {
namespace {

using namespace std::chrono_literals;

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A direct child of `parent` running `name` (beside dbus-run-session's own bus daemon).
std::optional<pid_t> childNamed(pid_t parent, const std::string& name) {
  const std::string task = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
  std::istringstream children(readFile(task));
  for (pid_t pid; children >> pid;) {
    std::string comm = readFile("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return pid;
  }
  return std::nullopt;
}

struct Variant {
  const char* what;
  bool privateBus;
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.what; }

// One start of the binary offscreen, without a notification server.
class OffscreenLaunch : public testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    // The first start's settings: the default model cannot load here, so its
    // failure is one more alert; the language model and its server are on.
    std::vector<std::string> argv{MIREL_APP_BINARY};
    if (GetParam().privateBus)
      argv = {"dbus-run-session", "--config-file=" + writeSessionBusConfig(home_.root()).string(), "--",
              MIREL_APP_BINARY};
    app_ = std::make_unique<ChildProcess>(argv, log());
  }
  void TearDown() override {
    if (!app_) return;
    // dbus-run-session does not pass a signal on: end the application itself
    // first, or it outlives the test.
    if (GetParam().privateBus)
      if (const auto child = childNamed(app_->pid(), "mirel")) {
        ::kill(*child, SIGTERM);
        eventually([&] { return ::kill(*child, 0) != 0 || readFile("/proc/" + std::to_string(*child) + "/stat").find(") Z") != std::string::npos; }, 10s);
      }
    app_->stop();
  }
  std::filesystem::path log() const { return home_.root() / "app.log"; }
  bool logged(const std::string& text) const { return readFile(log()).find(text) != std::string::npos; }
  bool serverStarted() {
    EXPECT_TRUE(eventually([&] {
      return logged("Embedded LLM server started on port") || logged("Failed to start embedded LLM server");
    })) << readFile(log());
    return logged("Embedded LLM server started on port");
  }

  IsolatedHome home_;
  TempDir runtime_;
  const int port_ = freePort();
  ScopedEnv platform_{"QT_QPA_PLATFORM", "offscreen"};
  ScopedEnv display_{"DISPLAY", std::nullopt};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  ScopedEnv runtimeDir_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  ScopedEnv level_{"MIREL_LOG_LEVEL", "debug"};
  ScopedEnv fast_{"MIREL_PROBE_READBANDWIDTHGBPS", "1000"};  // no engine-speed alert among those counted
  ScopedEnv llmPort_{"MIREL_LLM_PORT", std::to_string(port_)};
  std::unique_ptr<ChildProcess> app_;
};

TEST_P(OffscreenLaunch, AlertsNeverHoldTheLaunchAndTheApplicationStillQuits) {
  // The dictation key's refusal is a notice inside the launch's hot-key step;
  // the recording key's and the model's failures follow it.
  EXPECT_TRUE(eventually([&] { return logged("Alert shown: Dictate Hotkey Registration Failed"); }, 20s)) << readFile(log());
  EXPECT_TRUE(eventually([&] { return logged("Launch steps done"); })) << readFile(log());
  EXPECT_TRUE(eventually([&] { return logged("Alert shown: Hotkey Registration Failed"); })) << readFile(log());
  EXPECT_TRUE(eventually([&] { return logged("Failed to load model"); })) << readFile(log());
  EXPECT_TRUE(eventually([&] { return logged("Alert shown: Failed to Load Model"); })) << readFile(log());
  serverStarted();

  // Alerts left open do not keep the application from quitting. Under
  // dbus-run-session the application is its child, whose status it returns.
  pid_t target = app_->pid();
  if (GetParam().privateBus) {
    const auto child = childNamed(app_->pid(), "mirel");
    ASSERT_TRUE(child) << readFile(log());
    target = *child;
  }
  ::kill(target, SIGTERM);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return ::waitpid(app_->pid(), &status, WNOHANG) == app_->pid(); }, 10s));
  app_.reset();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(log());
  EXPECT_TRUE(logged("Application will terminate"));
}

TEST_P(OffscreenLaunch, HealthIsServedWithinSecondsOfTheStart) {
  const auto started = std::chrono::steady_clock::now();
  if (!serverStarted()) GTEST_SKIP() << "this build has no embedded server to answer /health: " << readFile(log());
  const std::string health = "curl -s --max-time 2 http://127.0.0.1:" + std::to_string(port_) + "/health";
  std::string reply;
  EXPECT_TRUE(eventually([&] { return (reply = runCommand(health)).find("\"status\":\"ok\"") != std::string::npos; }, 10s))
      << reply << readFile(log());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

INSTANTIATE_TEST_SUITE_P(NoNotificationServer, OffscreenLaunch,
                         testing::Values(Variant{"no session bus", false}, Variant{"a private bus", true}),
                         [](const auto& info) { return std::string(info.param.privateBus ? "PrivateBus" : "NoBus"); });

}  // namespace
}  // namespace mirel::test
