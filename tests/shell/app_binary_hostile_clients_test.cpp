// The built binary's embedded server against local clients that misbehave:
// hundreds of pipelining connections that never read their replies, bodies
// framed two ways at once, and a flood of oversized heads. /health keeps
// answering, a chat completion still succeeds, nothing is framed by a length
// that a coding contradicts, and the log stays short and valid UTF-8.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "child_process.h"
#include "desktop_test_support.h"
#include "server/server_test_client.h"
#include "support/temp_env.h"
#include "support/tiny_lm.h"
#include "support_hub/fake_hub.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

int connectTo(int port, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Before connect: the window the server sees is this small from the start,
  // and so are the segments, which keeps the server's send buffer small too:
  // a few dozen replies fill both.
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const int segment = 536;
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends as much of `bytes` as the connection takes within `limit`.
std::size_t sendWhatFits(int fd, const std::string& bytes, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::size_t sent = 0;
  while (sent < bytes.size() && Clock::now() < deadline) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// Everything the server sends until it closes (or `limit` passes); sets
// `closed` when it did close.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit, bool& closed) {
  std::string all;
  closed = false;
  const auto deadline = Clock::now() + limit;
  char buffer[65536];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    all.append(buffer, static_cast<std::size_t>(n));
  }
  return all;
}

std::size_t lineCount(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// True when every byte sequence in `text` is well-formed UTF-8.
bool isUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Requests each never-reading client pipelines.
constexpr int kPipelined = 2000;

const std::string kChat =
    R"({"model":"qwen3-1.7b","messages":[{"role":"user","content":"Title: we met."}],"max_tokens":4,"temperature":0})";

class AppBinaryHostileClients : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (scripts/ci/start-fixtures)";
    hub_.addRepo("mlx-community/Qwen2.5-1.5B-Instruct-4bit", tinyLmFiles(tinyQwen2()));
    fs::create_directories(home_.configHome() / "Mirel");
    writeFile(home_.configHome() / "Mirel/settings.json",
              R"({"selectedModel": "none", "llmEnabled": true, "llmProvider": "builtin", "llmModel": "qwen3-1.7b"})");
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{MIREL_APP_BINARY}, log());
    ASSERT_TRUE(eventually([&] { return health(1s).status == 200; }, 60s)) << logText();
  }
  void TearDown() override {
    if (app_) app_->stop();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  fs::path log() const { return home_.root() / "app.log"; }
  std::string logText() const { return readFile(log()); }
  HttpReply health(std::chrono::milliseconds limit) {
    RequestOptions o;
    o.timeoutMs = limit.count();
    return httpRequest(url("/health"), o);
  }
  HttpReply chat() {
    RequestOptions o = makeOptions("POST", kChat, {"Content-Type: application/json"});
    o.timeoutMs = 60'000;
    return httpRequest(url("/v1/chat/completions"), o);
  }

  IsolatedHome home_;
  ScopedEnv level_{"MIREL_LOG_LEVEL", std::nullopt};  // the product's default level
  FakeHub hub_;
  const int port_ = freePort();
  ScopedEnv endpoint_{"HF_ENDPOINT", hub_.url()};
  ScopedEnv online_{"HF_HUB_OFFLINE", std::nullopt};
  ScopedEnv portEnv_{"MIREL_LLM_PORT", std::to_string(port_)};
  std::unique_ptr<ChildProcess> app_;
};

// 256 connections pipeline requests and never read a reply, so the server's
// writes to them block: /health answers within a second throughout (they
// make room like idle connections), a chat completion succeeds meanwhile,
// and each stalled reply closes its connection once it has made no progress
// for ten seconds.
TEST_F(AppBinaryHostileClients, TwoHundredFiftySixNeverReadingClientsLeaveHealthAndCompletionsWorking) {
  const HttpReply warm = chat();  // the model fetched and loaded before the clients come
  ASSERT_EQ(warm.status, 200) << warm.body << logText();

  // One hostile process keeps 256 such connections open: each one the server
  // closes is replaced at once.
  std::string pipelined;
  for (int i = 0; i < kPipelined; ++i) pipelined += "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto neverReader = [&] {
    const int fd = connectTo(port_, 4096);
    if (fd >= 0) sendWhatFits(fd, pipelined, 50ms);
    return fd;
  };
  std::vector<int> clients;
  for (int i = 0; i < 256; ++i) clients.push_back(neverReader());
  EXPECT_EQ(std::count(clients.begin(), clients.end(), -1), 0);
  std::atomic<bool> flooding{true};
  std::atomic<long> replaced{0};
  std::thread keeper([&] {
    while (flooding) {
      std::vector<pollfd> watched;
      for (int fd : clients) watched.push_back({fd, POLLRDHUP, 0});  // a close, never the data
      if (::poll(watched.data(), watched.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < watched.size(); ++i) {
        if (watched[i].revents == 0) continue;
        ::close(clients[i]);
        clients[i] = neverReader();
        ++replaced;
      }
    }
  });
  std::this_thread::sleep_for(1s);  // every reply is blocked by now
  const auto flooded = Clock::now();

  std::atomic<long> chatStatus{0};
  std::thread chatter([&] {
    std::this_thread::sleep_for(2s);
    chatStatus = chat().status;
  });
  std::size_t asked = 0, slow = 0;
  std::chrono::milliseconds worst{0};
  long replacedBeforeDeadline = 0;
  while (Clock::now() - flooded < 22s) {
    const auto sent = Clock::now();
    const HttpReply r = health(1s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    worst = std::max(worst, took);
    ++asked;
    if (r.status != 200 || took >= 1s) {
      ++slow;
      ADD_FAILURE() << "/health " << r.status << " (curl " << r.curlCode << ") after " << took.count() << " ms, "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(sent - flooded).count()
                    << " ms into the flood";
    }
    if (Clock::now() - flooded < 6s) replacedBeforeDeadline = replaced;
    std::this_thread::sleep_for(200ms);
  }
  chatter.join();
  flooding = false;
  keeper.join();
  std::cout << asked << " /health requests during the flood, " << slow << " slow or refused, slowest "
            << worst.count() << " ms; the server closed " << replaced.load() << " never-reading connections ("
            << replacedBeforeDeadline << " in the first 6 s)" << std::endl;
  EXPECT_EQ(chatStatus.load(), 200) << "the chat completion during the flood";
  // Past ten seconds without progress every stalled reply is closed, beyond
  // the ones closed to make room (the watch runs well past the ten seconds:
  // connections stall at different moments under load).
  EXPECT_GT(replaced.load(), replacedBeforeDeadline + 100);
  for (int fd : clients) ::close(fd);
  EXPECT_EQ(health(1s).status, 200);
}

// A body framed by a coding other than chunked alone, or by a coding and a
// length at once, is refused with 400 and the connection closed: what
// follows in the stream is never read as a request of its own.
TEST_F(AppBinaryHostileClients, AmbiguousBodyFramingIsRefusedAndClosed) {
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* what;
    std::string fields;
    std::string body;
  };
  const Case cases[] = {
      {"identity with a length", "Transfer-Encoding: identity\r\nContent-Length: 5\r\n", "hello"},
      {"gzip with a length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello"},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"},
      {"identity alone", "Transfer-Encoding: identity\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    const std::string request = "POST /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.fields + "\r\n" + c.body + smuggled;
    ASSERT_EQ(sendWhatFits(fd, request, 2s), request.size());
    bool closed = false;
    const std::string answer = readUntilClosed(fd, 5s, closed);
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
    EXPECT_TRUE(closed) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << "the smuggled request was answered\n" << answer;
  }
  // A body framed by chunked alone is still read.
  const int fd = connectTo(port_);
  const std::string chunked = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                              "Content-Type: application/json\r\nConnection: close\r\n\r\n" +
                              [] {
                                char size[16];
                                std::snprintf(size, sizeof size, "%zx\r\n", kChat.size());
                                return std::string(size) + kChat + "\r\n0\r\n\r\n";
                              }();
  ASSERT_EQ(sendWhatFits(fd, chunked, 2s), chunked.size());
  bool closed = false;
  const std::string answer = readUntilClosed(fd, 60s, closed);
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
}

// Sixteen clients send heads of 7,000 lines (past the head limit) for ten
// seconds: the log grows by under 100 lines, each kind of warning summarised.
// Request text with bytes that are no UTF-8 reaches the log escaped.
TEST_F(AppBinaryHostileClients, AFloodOfOversizedHeadsAddsFewLogLinesAndRequestTextIsEscaped) {
  std::this_thread::sleep_for(1s);  // the start's own lines are out
  const std::size_t before = lineCount(logText());
  std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 7000; ++i) head += "X-Filler-" + std::to_string(i) + ": 0123456789\r\n";
  head += "\r\n";
  std::atomic<long> sent{0};
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&] {
      while (Clock::now() - start < 10s) {
        const int fd = connectTo(port_);
        if (fd < 0) continue;
        sendWhatFits(fd, head, 500ms);
        bool closed = false;
        readUntilClosed(fd, 2s, closed);
        ::close(fd);
        ++sent;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(health(1s).status, 200);
  std::this_thread::sleep_for(1500ms);  // a held-back count is said once the kind goes quiet
  EXPECT_EQ(health(1s).status, 200);
  const std::string all = logText();
  const std::size_t added = lineCount(all) - before;
  std::cout << sent.load() << " oversized heads in 10 s from 16 clients; the log grew by " << added << " lines"
            << std::endl;
  EXPECT_GE(sent.load(), 160) << "the flood did not reach the server";
  EXPECT_LT(added, 100u) << all.substr(all.size() > 20000 ? all.size() - 20000 : 0);
  EXPECT_NE(all.find("not shown"), std::string::npos) << "the repeats are counted";

  // Bytes that are no UTF-8, and a forged line, in a Host the server refuses.
  const int fd = connectTo(port_);
  const std::string hostile = "GET /health HTTP/1.1\r\nHost: evil\xff\xfe\xc3\x28.example\r\n\r\n";
  ASSERT_EQ(sendWhatFits(fd, hostile, 2s), hostile.size());
  bool closed = false;
  const std::string answer = readUntilClosed(fd, 2s, closed);
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
  EXPECT_TRUE(eventually([&] { return logText().find("evil\\xff\\xfe\\xc3(.example") != std::string::npos; }, 5s))
      << logText().substr(before);
  EXPECT_TRUE(isUtf8(logText())) << "the log holds bytes that are no UTF-8";
}

}  // namespace
}  // namespace mirel::test
