// The built binary editing a stored transcript with two speakers: a click
// opens today's session, Edit turns the rows into fields, real typing into
// the first field and Save store the text in the session file, and nothing
// in the session views complains.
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

// Window coordinates of the detail's Edit and Save and of the first field.
constexpr int kEditX = 430, kSaveX = 446, kFirstFieldY = 165;

// The store gets the bus by address, so the bus has to outlive it; both callers declare the bus
// first, which makes it go last. The folder is captured by value and needs no such care.
session::SessionStore::Dependencies storeIn(const fs::path& folder, base::EventBus& bus) {
  session::SessionStore::Dependencies deps;
  deps.sessionsDirectory = [folder] { return std::optional<fs::path>(folder); };
  deps.bus = &bus;
  return deps;
}

TEST(AppBinaryTranscript, TypingIntoASegmentFieldAndSaveStoreTheText) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
  IsolatedHome home;
  fs::create_directories(home.configHome() / "Mirel");
  writeFile(home.configHome() / "Mirel/settings.json", R"({"selectedModel": "none", "llmEnabled": false})");
  const fs::path folder = home.dataHome() / "Mirel" / "sessions";
  base::Uuid id;
  {
    // The store and its bus end with this block, before the app starts on the same folder.
    base::EventBus bus;
    session::SessionStore store(storeIn(folder, bus));
    const auto s = store.createSession("Standup", session::AudioSource::microphone);
    id = s.id;
    const std::pair<const char*, common::SpeakerId> turns[] = {{"alpha beta", 0}, {"gamma delta", 1}};
    double t = 0;
    for (const auto& [text, speaker] : turns) {
      session::TranscriptSegment seg;
      seg.id = base::Uuid::random();
      seg.text = text;
      seg.speakerId = speaker;
      seg.startTime = t;
      // The addition runs before the assignment, so the first turn spans 0 to 2 and the second 2
      // to 4.
      seg.endTime = t += 2;
      store.appendSegment(s.id, seg);
    }
    store.stopRecording(s.id);
    // The app is to find a finished transcript, not a recording still under way.
    store.updateProcessingState(s.id, session::Session::ProcessingState::completed);
  }
  auto app = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, home.root() / "app.log");

  std::optional<Window> p;
  ASSERT_TRUE(eventually([&] { return (p = findWindow("Mirel", 500, 500)).has_value(); })) << readFile(home.root() / "app.log");
  std::this_thread::sleep_for(500ms);
  // Coordinates count from the window's own corner. The lambda reads p, so it is usable only after
  // the assertion above has found the window.
  const auto click = [&](int x, int y) {
    runCommand("xdotool mousemove " + std::to_string(p->x + x) + " " + std::to_string(p->y + y) + " click 1");
  };
  const auto shot = [&](const char* name) {
    if (const char* keep = std::getenv("MIREL_SCREENSHOT_DIR"))
      runCommand("import -window " + p->id + " " + (fs::path(keep) / name).string() + " 2>/dev/null");
  };
  // Each call opens a new store, so the answer comes from what the app has written to the folder
  // and not from an earlier load. A missing session or one without segments gives an empty string,
  // which keeps the polling going.
  const auto stored = [&]() -> std::string {
    base::EventBus bus;
    session::SessionStore store(storeIn(folder, bus));
    const auto s = store.loadSession(id);
    return s && !s->segments.empty() ? s->segments[0].text : "";
  };
  std::string first;
  // The whole round of clicks is tried again until the file holds the text, since a click can come
  // before its view is drawn.
  EXPECT_TRUE(eventually([&] {
    click(250, 175);  // today's session
    std::this_thread::sleep_for(400ms);
    click(kEditX, 76);  // Edit
    std::this_thread::sleep_for(300ms);
    shot("binary-transcript-editing.png");
    click(250, kFirstFieldY);  // the first segment's field
    // End puts the caret behind the stored "alpha beta", so the typed text, with its leading
    // space, makes "alpha beta omega".
    runCommand("xdotool key End type --delay 20 ' omega'");
    std::this_thread::sleep_for(200ms);
    click(kSaveX, 76);  // Save
    std::this_thread::sleep_for(300ms);
    return (first = stored()) == "alpha beta omega";
  }, 60s)) << "stored: " << first << "\n" << readFile(home.root() / "app.log");
  shot("binary-transcript-saved.png");

  ::kill(app->pid(), SIGTERM);
  int status = -1;
  // With WNOHANG waitpid returns 0 while the app still runs and its pid once it has ended, which
  // fills status.
  ASSERT_TRUE(eventually([&] { return ::waitpid(app->pid(), &status, WNOHANG) == app->pid(); }));
  app.reset();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Read after the exit, so complaints made while shutting down count too.
  const std::string log = readFile(home.root() / "app.log");
  for (const char* complaint : {"TypeError", "ReferenceError", ".qml:", "Binding loop"}) {
    EXPECT_EQ(log.find(complaint), std::string::npos) << complaint << "\n" << log;
  }
}

}  // namespace
}  // namespace mirel::test
