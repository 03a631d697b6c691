// The built binary under a hostile local client, with at most 1,024
// descriptors (soft and hard): 1,100 connections holding a head and one body
// byte, 64 clients holding 8 MiB bodies, 16 chat requests waiting on a model
// hub that never answers, and model names of 8 MB with a newline. /health
// still answers, a recording stopped meanwhile has its M4A and session file
// at once, memory and the log stay bounded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "base/descriptor_limit.h"
#include "base/event_bus.h"
#include "base/uuid.h"
#include "child_process.h"
#include "desktop_test_support.h"
#include "session_files.h"
#include "server/server_test_client.h"
#include "session/session_store.h"
#include "support/temp_env.h"
#include "support/tiny_whisper.h"
#include "support_hub/fake_hub.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts the application as a child process against an isolated home, a local fake hub and a port
// chosen in advance, then loads it from this process with raw sockets or HTTP requests. The
// fixture prepares files and environment in SetUp, and each test calls launch() itself, because
// the child takes its settings, hub address and port from what is in place at that moment. Results
// are read from outside: HTTP replies, session files, the resident size in /proc and the text of
// the application's log. Log lines also serve as the clock for the recording steps, so their exact
// wording matters here. Two tests record while the load is on, and two measure memory.
constexpr const char* kChatRepo = "mlx-community/Qwen2.5-1.5B-Instruct-4bit";

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// socket is closed before returning so that the application can bind the number itself.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A loopback connection that has sent `bytes`, or -1.
int connectAndSend(int port, const std::string& bytes) {
  // Close-on-exec keeps the connection out of commands started later; an inherited copy would hold
  // it open after this process closed its own.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // On Linux the send timeout also bounds connect(), so a server that stops reading costs a client
  // about two seconds per blocked call instead of hanging the test.
  timeval two{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &two, sizeof two);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A short send counts as failure: if the timeout strikes after part of the bytes, the count
  // differs from the size and the connection is closed. MSG_NOSIGNAL turns a connection closed by
  // the server into an error; SIGPIPE would end the test process.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The length is whatever the caller announces, not what it sends. Announcing more than follows
// keeps the request incomplete, so the server goes on waiting for the rest.
std::string chatHead(std::size_t length) {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // Skips the six characters of "VmRSS:"; stol passes over the blanks and stops before the unit.
    // The result is -1 when the process is gone or has no such line.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class AppBinaryServerPressure : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
    // This process holds the clients: it needs more than the application gets.
    if (base::raiseDescriptorLimit() < 2048) GTEST_SKIP() << "the test itself needs 2,048 descriptors";
    // The stall is set before any launch, so the application's first listing of this repository
    // already meets it.
    hub_.stallListing(kChatRepo);
    // The transcription model named by selectedModel is put on disk, so recording does not depend
    // on the hub.
    writeTinyWhisper(home_.dataHome() / "Mirel" / "models" / "mlx-community" / "whisper" / "base");
    fs::create_directories(home_.configHome() / "Mirel");
    writeFile(home_.configHome() / "Mirel/settings.json",
              R"({"selectedModel": "base", "llmEnabled": true, "llmProvider": "builtin", "llmModel": "qwen3-1.7b",
                  "audioSource": "microphone", "saveSessionAudio": true, "speakerDetectionEnabled": false,
                  "silenceGateEnabled": false})");
  }
  void TearDown() override {
    hub_.release();
    // TearDown also runs after a skip in SetUp, when nothing was launched and app_ is still null.
    if (app_) app_->stop();
  }

  // The application with 1,024 descriptors, soft and hard: raising the soft
  // limit gains nothing, the server's own bounds must hold.
  void launch() {
    // prlimit replaces itself with the application by exec, so the child's pid is the
    // application's own and residentKiB() measures the right process.
    app_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"prlimit", "--nofile=1024:1024", MIREL_APP_BINARY}, log());
    ASSERT_TRUE(eventually([&] { return httpRequest(url("/health")).status == 200; }, 60s)) << logText();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  fs::path log() const { return home_.root() / "app.log"; }
  std::string logText() const { return readFile(log()); }
  // Reads the whole log again on each call and counts matches of the text, not lines, so callers
  // can poll it for growth.
  std::size_t occurrences(const std::string& text) const {
    const std::string all = logText();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  fs::path sessions() const { return home_.dataHome() / "Mirel" / "sessions"; }

  HttpReply healthWithin(std::chrono::milliseconds limit) {
    RequestOptions o;
    o.timeoutMs = limit.count();
    return httpRequest(url("/health"), o);
  }

  // The recording key until the recording controller takes it (refused while the
  // transcription model loads); the new session's id once its file says it
  // is recording.
  std::optional<base::Uuid> startRecording() {
    const std::string taken = "[Recording] startRecording() called";
    const std::string started = "Started recording session";
    const auto deadline = Clock::now() + 90s;
    bool pressed = false;
    while (!pressed && Clock::now() < deadline) {
      // Earlier refused presses have left the same line in the log, so a new press shows only as a
      // rise above this count.
      const std::size_t seen = occurrences(taken);
      runCommand("xdotool key ctrl+alt+space");
      if (!eventually([&] { return occurrences(taken) > seen; }, 10s)) continue;
      // The same key stops a running recording. Pressing again before giving the start its two
      // seconds could end the session that was just beginning.
      pressed = eventually([&] { return occurrences(started) > 0; }, 2s);
      if (!pressed) std::this_thread::sleep_for(500ms);
    }
    // ASSERT macros need a void function, so failures here are recorded with EXPECT and an empty
    // id is returned; callers must check it before going on.
    EXPECT_TRUE(pressed) << logText();
    std::optional<base::Uuid> id;
    if (pressed) {
      EXPECT_TRUE(eventually([&] {
        for (const auto& file : sessionFiles(sessions())) {
          auto s = readSession(sessions(), file);
          if (s && s->isRecording) id = file;
        }
        return id.has_value();
      })) << logText();
    }
    return id;
  }

  // Presses Stop and checks that the M4A and the session file are written
  // within two seconds of the stop being taken.
  void stopAndExpectSavedAtOnce(const base::Uuid& id) {
    const std::string stopLine = "[Recording] stopRecordingAndFinalize() called";
    // With no stop logged so far, a count of exactly one below can come only from this key press.
    ASSERT_EQ(occurrences(stopLine), 0u);
    runCommand("xdotool key ctrl+alt+space");
    ASSERT_TRUE(eventually([&] { return occurrences(stopLine) == 1; }, 10s)) << logText();
    // Timing starts when the stop line is seen, which leaves out the time xdotool and the key's
    // delivery take.
    const auto taken = Clock::now();
    const fs::path audio = sessions() / (id.toString() + ".m4a");
    // Waits up to 10 s although the limit is 2 s, so that a late save is still measured and
    // reported with its real delay.
    const bool saved = eventually(
        [&] {
          std::error_code ec;
          auto s = readSession(sessions(), id);
          // On a missing file file_size returns the largest value, which is above zero, so the
          // check of ec is what rejects it.
          return fs::file_size(audio, ec) > 0 && !ec && s && !s->isRecording && s->audioFilePath.has_value();
        },
        10s);
    const auto after = Clock::now() - taken;
    std::cout << "M4A and session saved "
              << std::chrono::duration_cast<std::chrono::milliseconds>(after).count() << " ms after Stop" << std::endl;
    EXPECT_TRUE(saved) << logText();
    EXPECT_LT(after, 2s) << "saved " << std::chrono::duration_cast<std::chrono::milliseconds>(after).count()
                         << " ms after Stop";
    EXPECT_EQ(occurrences("Too many open files"), 0u) << logText();
    EXPECT_EQ(occurrences("Failed to save session audio"), 0u) << logText();
  }

  IsolatedHome home_;
  FakeHub hub_;
  // Members are built in this order: port_ and hub_ must precede the environment entries that use
  // them. Destruction runs backwards, so app_ goes before the environment, hub and home it relies
  // on.
  const int port_ = freePort();
  ScopedEnv endpoint_{"HF_ENDPOINT", hub_.url()};
  ScopedEnv online_{"HF_HUB_OFFLINE", std::nullopt};
  ScopedEnv portEnv_{"MIREL_LLM_PORT", std::to_string(port_)};
  std::unique_ptr<ChildProcess> app_;
};

TEST_F(AppBinaryServerPressure, ElevenHundredHeldConnectionsLeaveHealthAndStopWorking) {
  if (!PipeSource::daemonPresent()) GTEST_SKIP() << "no PulseAudio fixture (scripts/ci/start-fixtures)";
  PipeSource source;
  ASSERT_TRUE(source.loaded()) << source.error();
  launch();
  const auto id = startRecording();
  ASSERT_TRUE(id);
  PipeMicrophone microphone(source.fifo().c_str(), 30);
  // Audio must have gone into the pipe before the load starts, so that Stop has something to save.
  ASSERT_TRUE(eventually([&] { return microphone.written() >= 2u * 16000u; }));

  std::vector<int> held;
  // The head announces 1,000 bytes and one follows, so each request stays 999 bytes short and is
  // never complete.
  const std::string request = chatHead(1000) + "{";
  for (int i = 0; i < 1100; ++i) {
    const int fd = connectAndSend(port_, request);
    // A connection counts as held once its bytes are sent; one that the server closes afterwards
    // is not noticed here.
    if (fd >= 0) held.push_back(fd);
  }
  EXPECT_GE(held.size(), 1000u) << "the server stopped taking connections";

  const auto asked = Clock::now();
  const HttpReply health = healthWithin(1s);
  std::cout << held.size() << " connections held; /health answered " << health.status << " in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count() << " ms" << std::endl;
  EXPECT_EQ(health.status, 200) << health.curlCode;
  EXPECT_LT(Clock::now() - asked, 1s);

  stopAndExpectSavedAtOnce(*id);
  EXPECT_EQ(healthWithin(1s).status, 200);
  // The connections stay open on this side through the stop and the second health check, and are
  // released only now.
  for (int fd : held) ::close(fd);
}

TEST_F(AppBinaryServerPressure, SixteenChatsWaitingOnAHubThatNeverAnswersNeitherDelayStopNorRetryTheLoad) {
  if (!PipeSource::daemonPresent()) GTEST_SKIP() << "no PulseAudio fixture (scripts/ci/start-fixtures)";
  PipeSource source;
  ASSERT_TRUE(source.loaded()) << source.error();
  launch();
  const auto id = startRecording();
  ASSERT_TRUE(id);
  PipeMicrophone microphone(source.fifo().c_str(), 30);
  ASSERT_TRUE(eventually([&] { return microphone.written() >= 2u * 16000u; }));

  struct Answer {
    long status = 0;
    std::string body;
    Clock::duration took{};
  };
  // A future from std::async waits for its thread when destroyed, so even an early return from a
  // failed assertion lets the requests finish while the fixture they use still exists.
  std::vector<std::future<Answer>> chats;
  for (int i = 0; i < 16; ++i) {
    // The async policy gives each request its own thread; deferred calls would run one after
    // another inside get().
    chats.push_back(std::async(std::launch::async, [this] {
      RequestOptions o = makeOptions("POST", R"({"model":"qwen3-1.7b","messages":[{"role":"user","content":"hi"}]})",
                                     {"Content-Type: application/json"});
      // Well above the 40 s checked below, so that the server's answer ends the request and not
      // the client's own timeout.
      o.timeoutMs = 90'000;
      const auto sent = Clock::now();
      HttpReply r = httpRequest(url("/v1/chat/completions"), o);
      return Answer{r.status, r.body, Clock::now() - sent};
    }));
  }
  // All sixteen are in; they then wait on the model (a thread each).
  ASSERT_TRUE(eventually([&] { return occurrences("[HTTPHandler] Dispatching to CompletionsHandler...") >= 16; }, 10s))
      << logText();
  EXPECT_TRUE(eventually([&] { return occurrences("[HTTPHandler] Task started for completions") >= 16; }, 5s));

  stopAndExpectSavedAtOnce(*id);

  // The hub's stall ends the load after the transfer's 30 s stall limit
  // (judged over a few seconds more); every request has its answer within
  // five seconds of that, from the one shared load.
  for (auto& chat : chats) {
    // Each duration was taken inside its own thread, so collecting the answers in order does not
    // lengthen the later ones.
    const Answer a = chat.get();
    EXPECT_EQ(a.status, 503) << a.body;
    EXPECT_NE(a.body.find("model_load_error"), std::string::npos) << a.body;
    EXPECT_LT(a.took, 40s);
    std::cout << "chat answered " << a.status << " after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(a.took).count() << " ms" << std::endl;
  }
  // Counted after all sixteen answers are in. One listing means the requests shared a load; a
  // second attempt would make it two or more.
  std::size_t listings = 0;
  for (const auto& r : hub_.requests()) listings += r.find("/api/models/") != std::string::npos;
  EXPECT_EQ(listings, 1u) << "the load was retried";
}

TEST_F(AppBinaryServerPressure, SixtyFourHeldEightMebibyteBodiesStayWithinTheByteCap) {
  launch();
  std::this_thread::sleep_for(2s);  // settled after start
  const long before = residentKiB(app_->pid());
  ASSERT_GT(before, 0);
  // 64 bodies of 8 MiB offer 512 MiB in total, while growth may reach 64 * 1024 * 11 / 10 = 72,089
  // KiB, about 70 MiB.
  const std::size_t length = 8u << 20;
  const std::string body(length - 1, 'x');  // all but the last byte
  std::vector<int> fds(64, -1);
  std::vector<std::thread> senders;
  for (int i = 0; i < 64; ++i) {
    // Each thread writes only its own slot of a vector that is not resized, so no lock is needed.
    // The index is captured by value because the loop changes it. A client whose body is not fully
    // taken leaves -1.
    senders.emplace_back([&, i] { fds[i] = connectAndSend(port_, chatHead(length) + body); });
  }
  for (auto& t : senders) t.join();
  std::this_thread::sleep_for(1s);
  const long held = residentKiB(app_->pid());
  std::cout << "resident before " << before << " KiB, holding 64 bodies " << held << " KiB" << std::endl;
  // The server's default cap of 64 MiB, and a tenth of it.
  EXPECT_LE(held - before, 64 * 1024 * 11 / 10) << "before " << before << " KiB, holding " << held << " KiB";
  EXPECT_EQ(healthWithin(1s).status, 200);
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

TEST_F(AppBinaryServerPressure, EightMegabyteModelNamesAddAFewKilobytesOfLogAndNoMemory) {
  launch();
  std::this_thread::sleep_for(2s);
  // One request first: whatever a first request allocates for good is not
  // what is measured.
  EXPECT_EQ(httpRequest(url("/v1/chat/completions"),
                        makeOptions("POST", R"({"model":"none","messages":[{"role":"user","content":"hi"}]})"))
                .status,
            400);
  std::this_thread::sleep_for(500ms);
  const long before = residentKiB(app_->pid());
  const auto logBefore = fs::file_size(log());
  // The doubled backslash sends a JSON \n escape, which becomes a real newline only when the
  // server decodes the name.
  const std::string body =
      R"({"model":")" + std::string("big\\nFORGED-LINE ") + std::string(8'000'000, 'm') + R"(","messages":[{"role":"user","content":"hi"}]})";
  for (int i = 0; i < 4; ++i) {
    const HttpReply reply = httpRequest(url("/v1/chat/completions"), makeOptions("POST", body));
    EXPECT_EQ(reply.status, 400);
    // A name of 8 MB cannot fit in this bound, so the error reply must not echo it in full.
    EXPECT_LT(reply.body.size(), 1024u);
  }
  std::this_thread::sleep_for(1s);  // the console's lines are out
  const long after = residentKiB(app_->pid());
  const auto logAfter = fs::file_size(log());
  std::cout << "resident before " << before << " KiB, after four 8 MB names " << after << " KiB; log grew by "
            << (logAfter - logBefore) << " bytes" << std::endl;
  EXPECT_LE(logAfter - logBefore, 4u * 4096u) << "log bytes for four requests";
  // Four names of 8,000,000 bytes come to about 31,250 KiB, so keeping them all would exceed the
  // 20,480 KiB allowed.
  EXPECT_LE(after - before, 20 * 1024) << "before " << before << " KiB, after " << after << " KiB";
  // If the newline reached the log unescaped, the text after it would begin a line of its own; in
  // the middle of a line it is accepted.
  std::istringstream lines(logText());
  for (std::string line; std::getline(lines, line);) EXPECT_NE(line.rfind("FORGED-LINE", 0), 0u) << line.substr(0, 80);
}

}  // namespace
}  // namespace mirel::test
