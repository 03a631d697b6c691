// Console lines leave through a buffer: under many parallel clients every
// line still comes out whole, once, and in the order its connection wrote it.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "server/console.h"
#include "server_test_client.h"
#include "support/temp_env.h"

namespace mirel::test {
namespace {

// Standard output goes to a file while this lives.
class CapturedStdout {
 public:
  explicit CapturedStdout(const std::filesystem::path& file) {
    server::flushConsole();
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~CapturedStdout() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    server::flushConsole();
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
};

// All 64 clients may have a completion in flight at once: the admission cap is
// raised so that this test reads only the console's order, never a 503.
class ConsoleOrder : public BoundedServerTest {
 protected:
  int port() const { return server_->boundPort(); }
};

TEST_F(ConsoleOrder, EachConnectionsLinesComeOutWholeOnceAndInOrderUnderSixtyFourClients) {
  constexpr int kClients = 64;
  constexpr int kRequests = 12;
  server::ServerLimits limits;
  limits.maxCompletions = kClients;
  start({}, limits);
  TempDir dir;
  const auto output = dir.path() / "stdout.txt";
  const std::string chat = R"({"model":"qwen3","messages":[{"role":"user","content":"hi"}]})";
  // Which request each client sends: mostly the health check, some model
  // lists and chat completions, whose lines come from other threads.
  auto kindOf = [](int client, int request) { return (client + request) % 6 == 0 ? 2 : (client + request) % 4 == 0 ? 1 : 0; };
  auto target = [](int kind, int client, int request) {
    const char* path = kind == 0 ? "/health" : kind == 1 ? "/v1/models" : "/v1/chat/completions";
    return std::string(path) + "?client=" + std::to_string(client) + "&request=" + std::to_string(request);
  };

  CapturedStdout captured(output);
  std::atomic<int> failures{0};
  {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        RawConnection connection(port());  // kept alive for all its requests
        for (int r = 0; r < kRequests; ++r) {
          const int kind = kindOf(c, r);
          const std::string body = kind == 2 ? chat : "";
          const std::string request = (kind == 2 ? "POST " : "GET ") + target(kind, c, r) +
                                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
          if (!connection.send(request) || connection.readReply() != 200) ++failures;
        }
      });
    }
    for (auto& t : clients) t.join();
  }
  server_->stop();
  captured.restore();
  ASSERT_EQ(failures.load(), 0);

  std::ifstream in(output);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  // Every line whole: one of the server's own texts, nothing torn or merged.
  std::map<int, std::vector<std::string>> perClient;
  int dispatched = 0, started = 0, completed = 0, modelLists = 0;
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    const bool known = line.rfind("[HTTPHandler] ", 0) == 0 || line.rfind("[CompletionsHandler] ", 0) == 0 ||
                       line.rfind("[ServerManager] ", 0) == 0;
    ASSERT_TRUE(known);
    if (const auto at = line.find("?client="); at != std::string::npos) {
      const std::string rest = line.substr(at + 8);
      ASSERT_EQ(std::count(line.begin(), line.end(), '?'), 1);
      perClient[std::stoi(rest)].push_back(line);
    }
    // A completion's lines come from its connection's loop and then from a
    // pool thread: each must follow the one that caused it.
    if (line == "[HTTPHandler] Dispatching to CompletionsHandler...") ++dispatched;
    if (line == "[HTTPHandler] Task started for completions") {
      ASSERT_LT(started++, dispatched);
    }
    if (line == "[HTTPHandler] CompletionsHandler.handle completed") {
      ASSERT_LT(completed++, started);
    }
    if (line == "[HTTPHandler] Models response sent") ++modelLists;
  }

  int completions = 0, lists = 0;
  for (int c = 0; c < kClients; ++c) {
    std::vector<std::string> expected;
    for (int r = 0; r < kRequests; ++r) {
      const int kind = kindOf(c, r);
      completions += kind == 2;
      lists += kind == 1;
      const std::string request = (kind == 2 ? "POST " : "GET ") + target(kind, c, r);
      expected.push_back("[HTTPHandler] Received request head: " + request);
      expected.push_back("[HTTPHandler] Processing request: " + request);
    }
    EXPECT_EQ(perClient[c], expected) << "client " << c;
  }
  EXPECT_EQ(dispatched, completions);
  EXPECT_EQ(completed, completions);
  EXPECT_EQ(modelLists, lists);
}

}  // namespace
}  // namespace mirel::test
