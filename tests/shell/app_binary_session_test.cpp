// The built binary showing a stored session: the popover opens at launch,
// a click opens today's session, its detail's Copy Transcript puts the
// transcript on the X clipboard, and nothing in the session views complains.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/event_bus.h"
#include "app_window_support.h"
#include "child_process.h"
#include "desktop_test_support.h"
#include "session/session_store.h"
#include "support/temp_env.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AppBinarySession, TheDetailCopiesTheTranscriptToTheClipboard) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
  IsolatedHome home;
  fs::create_directories(home.configHome() / "Mirel");
  writeFile(home.configHome() / "Mirel/settings.json", R"({"selectedModel": "none", "llmEnabled": false})");
  {
    base::EventBus bus;
    session::SessionStore::Dependencies deps;
    const fs::path folder = home.dataHome() / "Mirel" / "sessions";
    deps.sessionsDirectory = [folder] { return std::optional<fs::path>(folder); };
    deps.bus = &bus;
    session::SessionStore store(deps);
    const auto s = store.createSession("Standup <b>notes</b>", session::AudioSource::microphone);
    session::TranscriptSegment seg;
    seg.text = "alpha beta gamma";
    seg.endTime = 3;
    store.appendSegment(s.id, seg);
    store.stopRecording(s.id);
    store.updateProcessingState(s.id, session::Session::ProcessingState::completed);
  }
  auto app = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, home.root() / "app.log");

  std::optional<Window> p;
  ASSERT_TRUE(eventually([&] { return (p = findWindow("Mirel", 500, 500)).has_value(); })) << readFile(home.root() / "app.log");
  std::this_thread::sleep_for(500ms);  // the first frame
  // Today's session is the first row of the list; a click opens its detail,
  // whose Copy Transcript sits in the toolbar left of the actions menu. On a
  // busy machine a click may land before the view is ready: try again.
  const auto click = [&](int x, int y) {
    runCommand("xdotool mousemove " + std::to_string(p->x + x) + " " + std::to_string(p->y + y) + " click 1");
  };
  std::string copied;
  EXPECT_TRUE(eventually([&] {
    // The row sits under the hint line, the search field and the day header.
    click(250, 175);
    std::this_thread::sleep_for(400ms);
    click(454, 76);
    std::this_thread::sleep_for(200ms);
    copied = runCommand("xclip -selection clipboard -o 2>/dev/null");
    return copied == "alpha beta gamma";
  }, 60s)) << "clipboard: " << copied << "\n" << readFile(home.root() / "app.log");
  if (const char* keep = std::getenv("MIREL_SCREENSHOT_DIR")) {
    runCommand("import -window " + p->id + " " + (fs::path(keep) / "binary-session-detail.png").string() +
               " 2>/dev/null");
  }

  ::kill(app->pid(), SIGTERM);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return ::waitpid(app->pid(), &status, WNOHANG) == app->pid(); }));
  app.reset();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string log = readFile(home.root() / "app.log");
  for (const char* complaint : {"TypeError", "ReferenceError", ".qml:", "Binding loop"}) {
    EXPECT_EQ(log.find(complaint), std::string::npos) << complaint << "\n" << log;
  }
}

}  // namespace
}  // namespace mirel::test
