// Notices against a real notification server (dunst) on a private session
// bus, watched with dbus-monitor.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/logging.h"
#include "base/manual_main_queue.h"
#include "child_process.h"
#include "platform/desktop/notification_service.h"
#include "support/temp_env.h"

namespace mirel::platform::desktop {
namespace {

using namespace std::chrono_literals;

// The condition is tried before the clock is read, so one that already holds returns at once;
// otherwise it is polled every 20 ms until the limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::size_t occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// Brings up a private bus, a monitor and dunst in that order, waiting for each before going on,
// because the later ones are clients of the bus.
class NotificationServer : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server for dunst (scripts/ci/start-fixtures starts Xvfb)";
    address_ = "unix:path=" + (dir_.path() / "bus").string();
    bus_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + test::writeSessionBusConfig(dir_.path()).string(),
                                 "--nofork", "--print-address", "--address=" + address_},
        dir_.path() / "bus.log");
    // Listening once it prints its address, not yet when its socket file shows.
    ASSERT_TRUE(eventually([&] { return test::readFile(dir_.path() / "bus.log").find("guid=") != std::string::npos; }));
    // Set before the next children start: they inherit the environment, and both dunst and the
    // dbus-send in serverOwned() find the private bus through it.
    env_ = std::make_unique<test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_);
    monitor_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"dbus-monitor", "--address", address_,
                                 "interface='org.freedesktop.Notifications',member='Notify'"},
        dir_.path() / "monitor.log");
    // A notice sent before the monitor is connected would be missing from its log, and the count
    // of Notify calls would come out short.
    ASSERT_TRUE(eventually([&] { return monitorLog().find("NameAcquired") != std::string::npos; }));
    std::filesystem::create_directories(dir_.path() / "dunst-home/.config");
    // `env` replaces itself with dunst, so the pid held here is dunst's own and stop() signals the
    // server itself. The fresh home keeps a user's dunst settings out of the run.
    dunst_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"env", "HOME=" + (dir_.path() / "dunst-home").string(),
                                 "XDG_CONFIG_HOME=" + (dir_.path() / "dunst-home/.config").string(), "dunst"},
        dir_.path() / "dunst.log");
    ASSERT_TRUE(eventually([&] { return serverOwned(); })) << test::readFile(dir_.path() / "dunst.log");
    base::MainQueue::setShared(queue_);
  }
  void TearDown() override { base::MainQueue::setShared(nullptr); }

  std::string monitorLog() const {
    std::error_code ec;
    return std::filesystem::exists(dir_.path() / "monitor.log", ec) ? test::readFile(dir_.path() / "monitor.log")
                                                                     : std::string();
  }
  // Asking whether the name has an owner does not start a server for it. If the command fails
  // there is no "boolean true" to find, which counts as not owned.
  bool serverOwned() const {
    return test::runCommand("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                            "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null")
               .find("boolean true") != std::string::npos;
  }

  test::TempDir dir_;
  std::string address_;
  // Members are destroyed in reverse order: env_ goes first, then dunst, the monitor and the bus
  // are stopped, and the directory holding their logs goes last.
  std::unique_ptr<test::ChildProcess> bus_, monitor_, dunst_;
  std::unique_ptr<test::ScopedEnv> env_;
  std::shared_ptr<base::ManualMainQueue> queue_ = std::make_shared<base::ManualMainQueue>();
  std::vector<std::pair<std::string, std::string>> alerts_;
};

TEST_F(NotificationServer, NoticesReachTheServerEachOneAndFallBackOnceItIsGone) {
  base::LogCapture cap;
  {
    NotificationService notices([&](const std::string& t, const std::string& b) { alerts_.emplace_back(t, b); });
    ASSERT_TRUE(notices.hasBus());

    // Sent twice with the same text, so that dropping or merging a repeat would show as a count of
    // one.
    notices.showNotification("Recording Failed", "<b>x</b> & y");
    notices.showNotification("Recording Failed", "<b>x</b> & y");
    EXPECT_TRUE(notices.isAuthorized());
    ASSERT_TRUE(eventually([&] { return occurrences(monitorLog(), "member=Notify") >= 2; })) << monitorLog();
    const std::string log = monitorLog();
    // dbus-monitor prints each argument on its own line, so this matches the title directly
    // followed by the body in its escaped form.
    EXPECT_EQ(occurrences(log, "string \"Recording Failed\"\n   string \"&lt;b&gt;x&lt;/b&gt; &amp; y\""), 2u)
        << log;
    // An alert queued by either notice would run now, so the empty list shows that neither fell
    // back.
    queue_->runPending();
    EXPECT_TRUE(alerts_.empty());

    // The server goes away while the application runs.
    dunst_->stop();
    // stop() has reaped dunst, but the bus gives up the name only when it notices the closed
    // connection.
    ASSERT_TRUE(eventually([&] { return !serverOwned(); }));
    notices.showNotification("Paste Failed", "Could not simulate paste command. Text is in clipboard.");
    EXPECT_FALSE(notices.isAuthorized());
    EXPECT_TRUE(alerts_.empty()) << "the alert comes from the main queue, after the call";
    queue_->runPending();
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].first, "Paste Failed");
    EXPECT_EQ(alerts_[0].second, "Could not simulate paste command. Text is in clipboard.");
    EXPECT_EQ(cap.count("Notification permission not granted, using alert fallback: Paste Failed"), 1);
    // Nothing was activated in the server's place.
    EXPECT_FALSE(serverOwned());
  }
  EXPECT_EQ(cap.count("Running without proper bundle - notifications will use alerts"), 0);
}

}  // namespace
}  // namespace mirel::platform::desktop
