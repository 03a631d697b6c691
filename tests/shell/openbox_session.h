#pragma once
// Openbox from Debian as the window manager of the fixture's display, for
// the tests that need a desktop holding its usual chords (its stock
// configuration binds Alt+Space to the window menu). Started with an empty
// HOME so /etc/xdg/openbox/rc.xml applies, and ended with the test.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "child_process.h"
#include "desktop_test_support.h"
#include "support/temp_env.h"

namespace mirel::test {

class OpenboxSession {
 public:
  OpenboxSession() {
    std::filesystem::create_directories(home_.path() / "config");
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"env", "HOME=" + home_.path().string(),
                                 "XDG_CONFIG_HOME=" + (home_.path() / "config").string(), "openbox", "--sm-disable"},
        home_.path() / "openbox.log");
    // Running once its check window names it (EWMH); a dead manager's
    // property on the root window points at a window that is gone.
    running_ = eventually([] { return windowManagerName() == "Openbox"; }, std::chrono::seconds(10));
  }
  // Ends it (SIGTERM, then waits) before its HOME goes.
  ~OpenboxSession() = default;
  OpenboxSession(const OpenboxSession&) = delete;
  OpenboxSession& operator=(const OpenboxSession&) = delete;

  bool running() const { return running_; }
  static std::string windowManagerName() {
    std::string name = runCommand(
        "id=$(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | awk '/window id/ {print $NF}'); "
        "[ -n \"$id\" ] && xprop -id \"$id\" _NET_WM_NAME 2>/dev/null | sed -n 's/.* = \"\\(.*\\)\"$/\\1/p'");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  }
  std::string log() const { return readFile(home_.path() / "openbox.log"); }

 private:
  TempDir home_;
  std::unique_ptr<ChildProcess> process_;
  bool running_ = false;
};

}  // namespace mirel::test
