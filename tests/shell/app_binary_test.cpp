// The built binary under the GUI fixture: the tray icon embeds, the popover
// opens at it by itself, clicks on the icon close and open it, and SIGTERM
// runs the shut-down and exits 0. Watched from outside with xwininfo,
// xdotool and import.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "desktop_test_support.h"
#include "support/loopback_client.h"
#include "support/temp_env.h"
#include "tray_icon.h"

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
  std::optional<std::pair<std::string, Rect>> popover;
  // The icon's window shows at the screen's origin for a moment before the
  // tray embeds it, and moves while the tray grows around it: wait until it
  // sits still in the tray's half of the screen.
  const auto icon = settledTrayIcon();
  ASSERT_TRUE(icon) << readFile(home_.root() / "app.log");
  // trayer sits at the top right of the 1280 x 800 screen.
  EXPECT_GT(icon->x, 1280 / 2);
  EXPECT_LT(icon->y, 50);

  ASSERT_TRUE(eventually([&] { return (popover = find(500, 500, true)).has_value(); })) << "no popover";
  const Rect p = popover->second;
  EXPECT_EQ(p.y, icon->y + TrayIcon::size) << "right below the icon";
  EXPECT_LE(p.x + p.w, 1280);
  EXPECT_LE(p.x, icon->x);

  std::this_thread::sleep_for(500ms);  // let the first frame render
  runCommand("import -window root " + (home_.root() / "launch.png").string() + " 2>/dev/null");
  if (const char* keep = std::getenv("MIREL_SCREENSHOT_DIR")) {
    std::filesystem::copy_file(home_.root() / "launch.png", std::filesystem::path(keep) / "shell-launch.png",
                               std::filesystem::copy_options::overwrite_existing);
  }

  EXPECT_TRUE(clickTrayIcon());
  EXPECT_TRUE(eventually([&] { return !viewable(popover->first); })) << "a click did not close the popover";
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(clickTrayIcon());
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

// A later start of the binary: its exit status, or nullopt when it still
// ran after `limit` (then it is ended), and how long it took. The start
// itself gives up after 5 s without an answer (exit 1); the limit leaves a
// loaded machine time to start the process before that, so a hang is told
// from a holder busy for a few seconds, which it waits for.
struct LaterStart {
  std::optional<int> status;
  std::chrono::milliseconds took{0};
};
LaterStart startAgain(const std::filesystem::path& log, std::chrono::milliseconds limit = 10s) {
  const auto start = std::chrono::steady_clock::now();
  ChildProcess second(std::vector<std::string>{MIREL_APP_BINARY}, log);
  int status = -1;
  LaterStart out;
  if (eventually([&] { return ::waitpid(second.pid(), &status, WNOHANG) == second.pid(); }, limit)) {
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return out;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Without a session bus the running instance listens on a 0600 socket next
// to its 0600 lock; a second start comes through it and the popover shows.
// A client that sends junk is dropped. Killed with SIGKILL, the holder
// leaves both files behind, and neither blocks the next start.
TEST(AppBinaryInstance, WithoutASessionBusLaterStartsComeThroughTheSocketAndADeadHoldersFilesBlockNothing) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
  IsolatedHome home;
  std::filesystem::create_directories(home.configHome() / "Mirel");
  writeFile(home.configHome() / "Mirel/settings.json", R"({"selectedModel": "none", "llmEnabled": false})");
  ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.root() / "no-bus").string());
  const auto lock = home.runtimeDir() / "com.velkor.mirel.lock";
  const auto socket = home.runtimeDir() / "com.velkor.mirel.socket";
  auto first = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, home.root() / "first.log");

  // Qt puts the socket in place owner-only (0700) and the holder then takes
  // it to 0600: a look in between sees 0700.
  struct stat st {};
  EXPECT_TRUE(eventually([&] { return ::stat(socket.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600u; }))
      << "mode " << std::oct << (st.st_mode & 0777) << std::dec << "\n" << readFile(home.root() / "first.log");
  ASSERT_EQ(::stat(socket.c_str(), &st), 0) << readFile(home.root() / "first.log");
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(lock), "pid " + std::to_string(first->pid()) + "\n") << "no bus name without a bus";

  // The popover opened at launch; closed with a click on the icon, then
  // brought back by the second start.
  std::optional<std::pair<std::string, Rect>> popover;
  ASSERT_TRUE(settledTrayIcon());
  ASSERT_TRUE(eventually([&] { return (popover = find(500, 500, true)).has_value(); }));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(clickTrayIcon());
  ASSERT_TRUE(eventually([&] { return !viewable(popover->first); }));

  // Junk on the socket is dropped; the instance lives on.
  runCommand("/usr/bin/python3 -c 'import socket; s = socket.socket(socket.AF_UNIX); s.connect(\"" + socket.string() +
             "\"); s.sendall(b\"x\" * 300); s.settimeout(2); s.recv(16)' 2>&1");
  const LaterStart second = startAgain(home.root() / "second.log");
  ASSERT_TRUE(second.status) << "the second start still ran after 10 s\n" << readFile(home.root() / "second.log");
  EXPECT_EQ(*second.status, 0) << readFile(home.root() / "second.log");
  std::cout << "second start answered in " << second.took.count() << " ms" << std::endl;
  EXPECT_TRUE(eventually([&] { return viewable(popover->first); })) << readFile(home.root() / "first.log");
  EXPECT_EQ(count(readFile(home.root() / "first.log"), "Activated by another start"), 1u);

  ::kill(first->pid(), SIGKILL);
  int status = -1;
  ASSERT_EQ(::waitpid(first->pid(), &status, 0), first->pid());
  first.reset();
  EXPECT_TRUE(std::filesystem::exists(lock) && std::filesystem::exists(socket)) << "left behind by the kill";
  struct stat leftBehind {};
  ASSERT_EQ(::stat(socket.c_str(), &leftBehind), 0);

  // The next start takes the lock and stays; once it has finished starting
  // it answers the one after it. It names itself in the lock at once, but
  // serves only when it has put its own socket in place of the dead one's
  // (a later start meanwhile waits for it).
  auto third = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, home.root() / "third.log");
  ASSERT_TRUE(eventually([&] { return readFile(lock) == "pid " + std::to_string(third->pid()) + "\n"; }))
      << readFile(home.root() / "third.log");
  ASSERT_TRUE(eventually([&] {
    struct stat now {};
    return ::stat(socket.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) &&
           (now.st_ino != leftBehind.st_ino || now.st_ctim.tv_sec != leftBehind.st_ctim.tv_sec ||
            now.st_ctim.tv_nsec != leftBehind.st_ctim.tv_nsec);
  }, 30s)) << "the new holder never listened\n" << readFile(home.root() / "third.log");
  const LaterStart fourth = startAgain(home.root() / "fourth.log");
  ASSERT_TRUE(fourth.status) << readFile(home.root() / "fourth.log");
  EXPECT_EQ(*fourth.status, 0) << readFile(home.root() / "fourth.log");
  EXPECT_TRUE(eventually([&] { return count(readFile(home.root() / "third.log"), "Activated by another start") == 1; }))
      << readFile(home.root() / "third.log");
  EXPECT_EQ(::waitpid(third->pid(), &status, WNOHANG), 0) << "the holder still runs";

  ::kill(third->pid(), SIGTERM);
  ASSERT_TRUE(eventually([&] { return ::waitpid(third->pid(), &status, WNOHANG) == third->pid(); }));
  third.reset();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(std::filesystem::exists(socket)) << "an orderly quit removes its socket";
}

// The lock file's text when it is a regular file; never waits on a FIFO.
std::string lockRecord(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string text;
  char buffer[512];
  ssize_t n = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (n = ::read(fd, buffer, sizeof buffer)) > 0)
    text.assign(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// A FIFO, a symbolic link or a folder at the lock path: the first start
// moves it aside and holds a fresh lock; the second start activates the
// first and exits 0, and only the first runs on.
TEST(AppBinaryInstance, WhateverLiesAtTheLockPathTheSecondStartActivatesTheFirst) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&, const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"a FIFO", [](const auto& at, const auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a symbolic link", [](const auto& at, const auto& target) { std::filesystem::create_symlink(target, at); }},
      {"a folder", [](const auto& at, const auto&) { std::filesystem::create_directories(at / "inside"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IsolatedHome home;
    std::filesystem::create_directories(home.configHome() / "Mirel");
    writeFile(home.configHome() / "Mirel/settings.json", R"({"selectedModel": "none", "llmEnabled": false})");
    const auto lock = home.runtimeDir() / "com.velkor.mirel.lock";
    const auto target = home.root() / "elsewhere.txt";
    writeFile(target, "not a lock");
    std::filesystem::create_directories(home.runtimeDir());
    c.make(lock, target);

    const auto firstLog = home.root() / "first.log";
    auto first = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, firstLog);
    // Serving once its bus name is in the lock file.
    ASSERT_TRUE(eventually([&] { return lockRecord(lock).find("\nbus :") != std::string::npos; }, 30s))
        << readFile(firstLog);
    EXPECT_NE(readFile(firstLog).find("moved it to com.velkor.mirel.lock.bad-"), std::string::npos) << readFile(firstLog);
    EXPECT_EQ(readFile(target), "not a lock");

    const LaterStart second = startAgain(home.root() / "second.log");
    ASSERT_TRUE(second.status) << "the second start still ran after 10 s\n" << readFile(home.root() / "second.log");
    EXPECT_EQ(*second.status, 0) << readFile(home.root() / "second.log");
    EXPECT_TRUE(eventually([&] { return count(readFile(firstLog), "Activated by another start") == 1; }))
        << readFile(firstLog);
    int status = -1;
    EXPECT_EQ(::waitpid(first->pid(), &status, WNOHANG), 0) << "the first still runs";
    EXPECT_EQ(readFile(home.root() / "second.log").find("Registered default settings"), std::string::npos)
        << "the second never ran as an instance";

    ::kill(first->pid(), SIGTERM);
    ASSERT_TRUE(eventually([&] { return ::waitpid(first->pid(), &status, WNOHANG) == first->pid(); }));
    first.reset();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// Started on a display with no tray host: no icon, yet a second start
// (through the session bus) shows the popover. A tray host started later
// gets the icon within 2 s.
TEST(AppBinaryInstance, WithoutATrayASecondStartShowsThePopoverAndATrayHostStartedLaterGetsTheIcon) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
  IsolatedHome home;
  std::filesystem::create_directories(home.configHome() / "Mirel");
  writeFile(home.configHome() / "Mirel/settings.json", R"({"selectedModel": "none", "llmEnabled": false})");
  // A display of its own: the fixture's has a tray.
  const auto displayFile = home.root() / "display";
  ChildProcess xvfb({"/bin/sh", "-c", "exec Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>" + displayFile.string()},
                    home.root() / "xvfb.log");
  ASSERT_TRUE(eventually([&] { return readFile(displayFile).find('\n') != std::string::npos; }));
  std::string number = readFile(displayFile);
  number.erase(number.find('\n'));
  ScopedEnv display("DISPLAY", ":" + number);
  ASSERT_TRUE(eventually([&] { return runCommand("xdpyinfo >/dev/null 2>&1 && echo up") == "up\n"; }));

  auto app = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, home.root() / "app.log");
  const auto lock = home.runtimeDir() / "com.velkor.mirel.lock";
  // Serving on the bus once its name is in the lock file.
  ASSERT_TRUE(eventually([&] { return readFile(lock).find("\nbus :") != std::string::npos; }, 30s))
      << readFile(home.root() / "app.log");
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(find(500, 500, true)) << "no tray: the popover does not open by itself";
  EXPECT_FALSE(find(22, 22, true)) << "no tray: no icon";

  const LaterStart second = startAgain(home.root() / "second.log");
  ASSERT_TRUE(second.status) << readFile(home.root() / "second.log");
  EXPECT_EQ(*second.status, 0) << readFile(home.root() / "second.log");
  std::optional<std::pair<std::string, Rect>> popover;
  ASSERT_TRUE(eventually([&] { return (popover = find(500, 500, true)).has_value(); })) << readFile(home.root() / "app.log");
  EXPECT_EQ(popover->second.x, (1280 - 500) / 2) << "centred at the top without an icon";
  EXPECT_EQ(popover->second.y, 0);

  ChildProcess trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                       "--SetDockType", "true", "--transparent", "false"},
                      home.root() / "trayer.log");
  // Timed from when the tray host owns the tray selection: its own start
  // is not the application's doing.
  ASSERT_TRUE(eventually([] {
    return runCommand("/usr/bin/python3 -c 'import ctypes, ctypes.util, sys\n"
                      "x = ctypes.CDLL(ctypes.util.find_library(\"X11\"))\n"
                      "x.XOpenDisplay.restype = ctypes.c_void_p\n"
                      "x.XInternAtom.restype = ctypes.c_ulong\n"
                      "x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]\n"
                      "x.XGetSelectionOwner.restype = ctypes.c_ulong\n"
                      "x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]\n"
                      "d = x.XOpenDisplay(None)\n"
                      "print(\"owned\" if d and x.XGetSelectionOwner(d, x.XInternAtom(d, b\"_NET_SYSTEM_TRAY_S0\", 0)) else \"\")'") ==
           "owned\n";
  }, 10s)) << readFile(home.root() / "trayer.log");
  const auto trayStarted = std::chrono::steady_clock::now();
  std::optional<std::pair<std::string, Rect>> icon;
  ASSERT_TRUE(eventually([&] { return (icon = find(22, 22, true)).has_value() && icon->second.x > 1280 / 2; }, 5s))
      << readFile(home.root() / "app.log");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - trayStarted);
  std::cout << "icon embedded " << took.count() << " ms after the tray host took the tray" << std::endl;
  EXPECT_LT(took, 2s);

  ::kill(app->pid(), SIGTERM);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return ::waitpid(app->pid(), &status, WNOHANG) == app->pid(); }));
  app.reset();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace mirel::test
