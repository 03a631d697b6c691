// Clients that hold the server: half-sent heads and idle keep-alive
// connections are closed after their (lowered) timeouts, a slow stream is
// never cut by them, and running out of descriptors neither floods the log
// nor stops the server.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "server_test_client.h"

namespace mirel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


class ConnectionLimits : public BoundedServerTest {};

server::ServerTimings lowered(std::chrono::milliseconds head, std::chrono::milliseconds idle) {
  server::ServerTimings t;
  t.headTimeout = head;
  t.idleTimeout = idle;
  return t;
}

TEST(ServerTimings, TheProductWaitsThirtySecondsForAHeadAndAMinuteBetweenRequests) {
  const server::ServerTimings t;
  EXPECT_EQ(t.headTimeout, 30s);
  EXPECT_EQ(t.idleTimeout, 60s);
  EXPECT_EQ(t.acceptBackoffFirst, 100ms);
  EXPECT_EQ(t.acceptBackoffMax, 1s);
  EXPECT_EQ(t.acceptLogInterval, 1s);
  EXPECT_EQ(t.replyTimeout, 30s);
  EXPECT_EQ(t.replyGapTimeout, 10s);
}

// A loopback client with a small receive window that sends a request and then
// reads only as told: never, or `bytes` every `every`.
class SlowReader {
 public:
  explicit SlowReader(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SlowReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool send(const std::string& bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads `bytes` at a time every `every` until the server closes or `limit`
  // passes; the time the close was seen, or nullopt.
  std::optional<Clock::time_point> readSlowly(std::size_t bytes, std::chrono::milliseconds every,
                                              std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::vector<char> buffer(bytes);
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) return Clock::now();
      if (every.count() > 0) std::this_thread::sleep_for(every);
    }
    return std::nullopt;
  }
  // Drains what was written and waits for the close.
  std::optional<Clock::time_point> closedWithin(std::chrono::milliseconds limit) {
    return readSlowly(1 << 20, 0ms, limit);
  }

 private:
  int fd_ = -1;
};

std::string chatRequest(bool stream) {
  const std::string body = std::string(R"({"model":"qwen3","messages":[{"role":"user","content":"hi"}])") +
                           (stream ? R"(,"stream":true})" : "}");
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(ConnectionLimits, FiftyHalfSentHeadsAreClosedAfterTheHeadTimeoutWhileHealthAnswers) {
  start(lowered(800ms, 5s));
  std::vector<std::unique_ptr<RawConnection>> stalled;
  const auto opened = Clock::now();
  for (int i = 0; i < 50; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(stalled.back()->send(kHealthHead.substr(0, 20 + i % 10))) << i;
  }
  auto silent = std::make_unique<RawConnection>(port());  // sends nothing at all

  // Served meanwhile, and at once.
  for (int i = 0; i < 3; ++i) {
    auto reply = httpRequest(url("/health"), makeOptions("GET"));
    EXPECT_EQ(reply.status, 200);
  }
  EXPECT_LT(Clock::now() - opened, 700ms) << "health was held up by the stalled clients";

  for (std::size_t i = 0; i < stalled.size(); ++i) EXPECT_TRUE(stalled[i]->closedByServer(5000)) << i;
  EXPECT_TRUE(silent->closedByServer(5000));
  EXPECT_GE(Clock::now() - opened, 700ms) << "closed before the head timeout";

  // A head that completes in time is answered as ever.
  RawConnection late(port());
  ASSERT_TRUE(late.send(kHealthHead.substr(0, 10)));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(late.send(kHealthHead.substr(10)));
  EXPECT_NE(late.readUntil("\"status\":\"ok\"", 3000).find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(httpRequest(url("/health")).status, 200);
}

TEST_F(ConnectionLimits, AKeptAliveConnectionMayRestUpToTheIdleTimeoutBetweenRequests) {
  start(lowered(5s, 800ms));
  RawConnection busy(port()), idle(port());
  ASSERT_TRUE(idle.send(kHealthHead));
  EXPECT_NE(idle.readUntil("\"status\":\"ok\"", 3000).find("HTTP/1.1 200"), std::string::npos);
  const auto answered = Clock::now();

  // Requests 400 ms apart keep their connection for well past the idle timeout.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(busy.send(kHealthHead)) << i;
    EXPECT_NE(busy.readUntil("\"status\":\"ok\"", 3000).find("HTTP/1.1 200"), std::string::npos) << i;
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_TRUE(idle.closedByServer(3000));  // long past its timeout; slack for a loaded machine
  EXPECT_GE(Clock::now() - answered, 2s);
  ASSERT_TRUE(busy.send(kHealthHead));
  EXPECT_NE(busy.readUntil("\"status\":\"ok\"", 3000).find("HTTP/1.1 200"), std::string::npos);
  EXPECT_TRUE(busy.closedByServer(5000));
}

TEST_F(ConnectionLimits, AStreamSlowerThanBothTimeoutsIsNeverCut) {
  start(lowered(200ms, 200ms));
  FakeModelPool::Script script;
  script.pieces = {"one", " two", " three", " four", " five", " six"};
  script.delayPerPiece = 350ms;
  pool_->setScript(script);
  RequestOptions options = makeOptions(
      "POST", R"({"model":"qwen3","messages":[{"role":"user","content":"hi"}],"stream":true})",
      {"Content-Type: application/json"});
  const auto started = Clock::now();
  auto reply = httpRequest(url("/v1/chat/completions"), options);
  EXPECT_GE(Clock::now() - started, 1500ms);
  EXPECT_EQ(reply.curlCode, 0);
  EXPECT_EQ(reply.status, 200);
  const auto events = splitEvents(reply.body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "data: [DONE]");
  std::string text;
  for (const auto& e : events) {
    if (e == "data: [DONE]") continue;
    auto chunk = nlohmann::json::parse(e.substr(6));
    if (chunk["choices"][0]["delta"].contains("content")) text += chunk["choices"][0]["delta"]["content"];
  }
  EXPECT_EQ(text, "one two three four five six");

  // A whole (not streamed) reply that takes as long is not cut either.
  options.body = R"({"model":"qwen3","messages":[{"role":"user","content":"hi"}]})";
  auto whole = httpRequest(url("/v1/chat/completions"), options);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.json()["choices"][0]["message"]["content"], "one two three four five six");
}

int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
    n -= 3;  // ".", ".." and the listing's own
  }
  return n;
}

// Connects `count` clients once told to, holds them until the pipe closes.
[[noreturn]] void holdConnections(int port, int count, int control) {
  char go;
  if (::read(control, &go, 1) != 1) ::_exit(1);
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) fds.push_back(fd);
  }
  while (::read(control, &go, 1) > 0) {
  }
  for (int fd : fds) ::close(fd);
  ::_exit(0);
}

TEST_F(ConnectionLimits, OutOfDescriptorsTheListenerBacksOffLogsRarelyAndServesAgainAfterwards) {
  start(server::ServerTimings{});
  ASSERT_EQ(httpRequest(url("/health")).status, 200);

  int control[2];
  ASSERT_EQ(::pipe(control), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(control[1]);
    holdConnections(port(), 40, control[0]);
  }
  ::close(control[0]);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // Room for eight connections beyond the descriptors the server leaves free.
  tight.rlim_cur = static_cast<rlim_t>(openDescriptors() + server::ServerLimits{}.descriptorReserve + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  base::LogCapture logs;
  ASSERT_EQ(::write(control[1], "g", 1), 1);

  // Every accept fails for as long as the clients stay.
  std::this_thread::sleep_for(3500ms);
  const std::size_t lines = logs.countContaining("Failed to accept connection");
  EXPECT_GE(lines, 2u);
  EXPECT_LE(lines, 5u) << "at most about one line a second";
  EXPECT_EQ(logs.countContaining("Too many open files"), lines);

  // The clients leave; with the same limit the server serves again.
  ::close(control[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  bool served = false;
  const auto deadline = Clock::now() + 10s;
  while (!served && Clock::now() < deadline) {
    served = httpRequest(url("/health"), [] {
               RequestOptions o;
               o.timeoutMs = 3000;
               return o;
             }()).status == 200;
    if (!served) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(served);
  EXPECT_TRUE(server_->isRunning());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace mirel::test

namespace mirel::test {
namespace {

// A reply the client stops taking closes its connection once no write has
// progressed for the gap; one it takes too slowly, once the whole reply has
// taken longer than the reply time-out. Streamed or whole alike.
TEST_F(ConnectionLimits, ARepliesNotTakenInTimeCloseTheirConnections) {
  server::ServerTimings t;
  t.replyTimeout = 2s;
  t.replyGapTimeout = 500ms;
  start(t);
  FakeModelPool::Script script;
  script.pieces.assign(64, std::string(256 * 1024, 'w'));  // 16 MiB: far past every buffer
  pool_->setScript(script);
  struct Case {
    const char* what;
    bool stream;
    std::size_t bytes;  // read per turn; 0: never
    std::chrono::milliseconds from, to;  // when the close may come
  };
  const Case cases[] = {
      {"never read, streamed", true, 0, 400ms, 1800ms},
      {"never read, whole", false, 0, 400ms, 1800ms},
      {"read too slowly, whole", false, 4096, 1900ms, 4000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SlowReader client(port());
    ASSERT_TRUE(client.send(chatRequest(c.stream)));
    // The reply starts at once; from then on the deadlines run.
    const auto sent = Clock::now();
    std::optional<Clock::time_point> closed;
    if (c.bytes == 0) {
      std::this_thread::sleep_for(c.to);
      closed = client.closedWithin(5s);
      ASSERT_TRUE(closed) << "still open";
      // Closed before the drain began: the reset or end was already there.
      EXPECT_LT(*closed - sent, c.to + 1s);
    } else {
      closed = client.readSlowly(c.bytes, 50ms, 10s);
      ASSERT_TRUE(closed) << "still open";
      EXPECT_GE(*closed - sent, c.from);
      EXPECT_LT(*closed - sent, c.to);
    }
    std::cout << c.what << ": closed "
              << std::chrono::duration_cast<std::chrono::milliseconds>(*closed - sent).count() << " ms after the request"
              << std::endl;
  }
  EXPECT_EQ(httpRequest(url("/health")).status, 200);
}

// Connections blocked writing to clients that never read make room like
// idle ones: with every slot taken by them, /health still answers at once.
TEST_F(ConnectionLimits, ConnectionsBlockedInWritesMakeRoomForNewOnes) {
  server::ServerTimings t;
  t.replyGapTimeout = 30s;  // not what frees the slots here
  server::ServerLimits limits;
  limits.maxConnections = 4;
  start(t, limits);
  FakeModelPool::Script script;
  script.pieces.assign(64, std::string(256 * 1024, 'w'));
  pool_->setScript(script);
  std::vector<std::unique_ptr<SlowReader>> stuck;
  for (int i = 0; i < 4; ++i) {
    stuck.push_back(std::make_unique<SlowReader>(port()));
    ASSERT_TRUE(stuck.back()->send(chatRequest(i % 2 == 0)));
  }
  std::this_thread::sleep_for(500ms);  // every reply is blocked by now
  for (int i = 0; i < 6; ++i) {
    const auto asked = Clock::now();
    RequestOptions o;
    o.timeoutMs = 1000;
    const HttpReply reply = httpRequest(url("/health"), o);
    EXPECT_EQ(reply.status, 200) << i;
    EXPECT_LT(Clock::now() - asked, 500ms) << i;
  }
  // The oldest blocked ones were closed to make that room.
  std::size_t closed = 0;
  for (auto& s : stuck) closed += s->closedWithin(2s).has_value();
  EXPECT_GE(closed, 1u);
}

}  // namespace
}  // namespace mirel::test
