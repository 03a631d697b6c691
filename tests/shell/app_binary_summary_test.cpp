// The built binary's AI Summary tab: with AI features on and the external
// provider on a loopback server of the test's, a click opens today's
// session, another its AI Summary tab, and Generate Summary writes the
// server's summary into the session file and shows it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "base/event_bus.h"
#include "app_window_support.h"
#include "child_process.h"
#include "desktop_test_support.h"
#include "session/session_store.h"
#include "support/temp_env.h"
#include "support_http/loopback_http_server.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built binary against an external model server that lives inside the test. The test
// stores one finished session on disk, points the settings at its server, starts the binary and
// steers it with clicks placed relative to the popover's corner. Progress is read from outside,
// through the application's log, the server's request count and the session file, so each step
// polls until its effect shows. Storing the session and writing the settings must come before the
// start, and the log is scanned only after the process has ended.
std::string words(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += (i ? " word" : "word") + std::to_string(i);
  return text;
}

TEST(AppBinarySummary, GenerateSummaryWritesTheServersSummary) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
  const std::string summary = "The team approved the budget and set the launch for May.";
  LoopbackHttpServer server;
  // Raised in the route's handler and polled by the test body; atomic so that the two may run on
  // different threads.
  std::atomic<int> chats{0};
  server.route("GET", "/v1/models", [](const HttpRequest&, HttpResponder& out) {
    out.send(200, R"({"object":"list","data":[{"id":"m","object":"model"}]})", {{"Content-Type", "application/json"}});
  });
  server.route("POST", "/v1/chat/completions", [&](const HttpRequest&, HttpResponder& out) {
    ++chats;
    // The extra braces around the choice make "choices" an array holding one object, the shape a
    // chat completion has.
    nlohmann::json body = {{"id", "chatcmpl-1"},
                           {"object", "chat.completion"},
                           {"choices", {{{"index", 0},
                                         {"message", {{"role", "assistant"}, {"content", summary}}},
                                         {"finish_reason", "stop"}}}}};
    out.send(200, body.dump(), {{"Content-Type", "application/json"}});
  });

  IsolatedHome home;
  fs::create_directories(home.configHome() / "Mirel");
  // The URL is the test server's and "m" is the id its model list gives.
  nlohmann::json settings = {{"selectedModel", "none"},
                             {"llmEnabled", true},
                             {"llmProvider", "external"},
                             {"externalLLMURL", server.url()},
                             {"externalLLMModel", "m"}};
  writeFile(home.configHome() / "Mirel/settings.json", settings.dump());
  const fs::path folder = home.dataHome() / "Mirel" / "sessions";
  // Opens a new store on each call, so the result comes from what the application has put on disk.
  const auto readSession = [&](const base::Uuid& id) {
    base::EventBus bus;
    session::SessionStore::Dependencies deps;
    deps.sessionsDirectory = [folder] { return std::optional<fs::path>(folder); };
    deps.bus = &bus;
    session::SessionStore store(deps);
    return store.loadSession(id);
  };
  base::Uuid id;
  {
    // The bus is declared before the store that points to it, so it is destroyed after it. The
    // block closes this store before the binary opens the same folder.
    base::EventBus bus;
    session::SessionStore::Dependencies deps;
    deps.sessionsDirectory = [folder] { return std::optional<fs::path>(folder); };
    deps.bus = &bus;
    session::SessionStore store(deps);
    const auto s = store.createSession("Planning", session::AudioSource::microphone);
    id = s.id;
    session::TranscriptSegment seg;
    seg.text = words(60);
    seg.endTime = 30;
    store.appendSegment(s.id, seg);
    store.stopRecording(s.id);
    store.updateProcessingState(s.id, session::Session::ProcessingState::completed);
  }
  // Set before the start, because the child takes its environment then.
  ScopedEnv debugLog("MIREL_LOG_LEVEL", "debug");
  auto app = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, home.root() / "app.log");

  std::optional<Window> p;
  ASSERT_TRUE(eventually([&] { return (p = findWindow("Mirel", 500, 500)).has_value(); })) << readFile(home.root() / "app.log");
  std::this_thread::sleep_for(500ms);
  const auto click = [&](int x, int y) {
    runCommand("xdotool mousemove " + std::to_string(p->x + x) + " " + std::to_string(p->y + y) + " click 1");
  };
  const auto keep = [&](const char* name) {
    if (const char* dir = std::getenv("MIREL_SCREENSHOT_DIR"))
      runCommand("import -window " + p->id + " " + (fs::path(dir) / name).string() + " 2>/dev/null");
  };
  // The row opens the detail (the view logs it); then the header's "AI
  // Summary" its tab and the placeholder's button starts the summary. A
  // click may land before the view is ready on a busy machine: each step is
  // tried again.
  // The first row sits below the day's title.
  int attempt = 0;
  // Tries alternate between two heights: attempt 0 clicks at y 175, attempt 1 at 135, attempt 2 at
  // 175 again.
  EXPECT_TRUE(eventually([&] {
    click(250, (attempt++ % 2) ? 135 : 175);
    std::this_thread::sleep_for(300ms);
    return readFile(home.root() / "app.log").find("Showing the detail content") != std::string::npos;
  }, 30s)) << readFile(home.root() / "app.log");
  EXPECT_TRUE(eventually([&] {
    click(300, 28);
    std::this_thread::sleep_for(300ms);
    keep("binary-summary-tab.png");
    click(250, 258);
    std::this_thread::sleep_for(300ms);
    // The count rises before the reply is sent, so this shows that the request arrived, not that a
    // summary exists.
    return chats.load() > 0;
  }, 30s)) << readFile(home.root() / "app.log");
  std::optional<session::Session> written;
  EXPECT_TRUE(eventually([&] {
    written = readSession(id);
    return written && written->summary == summary;
  }, 20s)) << readFile(home.root() / "app.log");
  keep("binary-summary-written.png");
  EXPECT_EQ(chats.load(), 1) << "one press, one request";

  ::kill(app->pid(), SIGTERM);
  int status = -1;
  // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended, which also
  // fills the status.
  ASSERT_TRUE(eventually([&] { return ::waitpid(app->pid(), &status, WNOHANG) == app->pid(); }));
  app.reset();
  // A process killed by the signal itself fails here: WIFEXITED holds only when it handled SIGTERM
  // and exited.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string log = readFile(home.root() / "app.log");
  for (const char* complaint : {"TypeError", "ReferenceError", ".qml:", "Binding loop"}) {
    EXPECT_EQ(log.find(complaint), std::string::npos) << complaint << "\n" << log;
  }
}

}  // namespace
}  // namespace mirel::test
