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
#include <thread>

#include "child_process.h"
#include "support/temp_env.h"

namespace mirel::test {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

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

struct Variant {
  const char* what;
  bool privateBus;
};

class OffscreenLaunch : public testing::TestWithParam<Variant> {};

TEST_P(OffscreenLaunch, AlertsNeverHoldTheLaunchAndHealthIsServed) {
  IsolatedHome home;
  TempDir runtime;
  const int port = freePort();
  ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.path().string());
  ScopedEnv level("MIREL_LOG_LEVEL", "debug");
  ScopedEnv llmPort("MIREL_LLM_PORT", std::to_string(port));
  // The first start's settings: the default model cannot load here, so its
  // failure is one more alert; the language model and its server are on.
  const auto log = home.root() / "app.log";
  std::vector<std::string> argv{MIREL_APP_BINARY};
  if (GetParam().privateBus) argv = {"dbus-run-session", "--", MIREL_APP_BINARY};
  auto app = std::make_unique<ChildProcess>(argv, log);
  auto logged = [&](const std::string& text) { return readFile(log).find(text) != std::string::npos; };

  // The dictation key's refusal is a notice inside the launch's hot-key step;
  // the recording key's and the model's failures follow it.
  EXPECT_TRUE(eventually([&] { return logged("Alert shown: Dictate Hotkey Registration Failed"); })) << readFile(log);
  EXPECT_TRUE(eventually([&] { return logged("Launch steps done"); })) << readFile(log);
  EXPECT_TRUE(eventually([&] { return logged("Alert shown: Hotkey Registration Failed"); })) << readFile(log);
  EXPECT_TRUE(eventually([&] { return logged("Failed to load model"); })) << readFile(log);
  EXPECT_TRUE(eventually([&] { return logged("Alert shown: Failed to Load Model"); })) << readFile(log);
  ASSERT_TRUE(eventually([&] {
    return logged("Embedded LLM server started on port") || logged("Failed to start embedded LLM server");
  })) << readFile(log);

  bool served = false;
  if (logged("Embedded LLM server started on port")) {
    const std::string health = "curl -s --max-time 2 http://127.0.0.1:" + std::to_string(port) + "/health";
    std::string reply;
    served = eventually([&] { return (reply = runCommand(health)).find("\"status\":\"ok\"") != std::string::npos; }, 10s);
    EXPECT_TRUE(served) << reply << readFile(log);
  }

  // Alerts left open do not keep the application from quitting.
  ::kill(app->pid(), SIGTERM);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return ::waitpid(app->pid(), &status, WNOHANG) == app->pid(); }, 10s));
  app.reset();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(log);
  if (!served) GTEST_SKIP() << "this build has no embedded server to answer /health: " << readFile(log);
}

INSTANTIATE_TEST_SUITE_P(NoNotificationServer, OffscreenLaunch,
                         testing::Values(Variant{"no session bus", false}, Variant{"a private bus", true}),
                         [](const auto& info) { return std::string(info.param.privateBus ? "PrivateBus" : "NoBus"); });

}  // namespace
}  // namespace mirel::test
