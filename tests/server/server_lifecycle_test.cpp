// Start, stop, a taken port and the port setting.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "server_test_client.h"

namespace mirel::test {
namespace {

using server::ServerError;
using server::ServerManager;

// A socket that holds a loopback port the way another program would.
class PortHolder {
 public:
  // The address is zeroed, so the port is 0 and the system picks a free one. getsockname() can
  // report it only after the bind, and it comes in network byte order.
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~PortHolder() { release(); }
  // Resetting the descriptor makes a second call harmless: the destructor runs after an explicit
  // release and must not close a number that has since been reused.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

bool healthAnswers(int port) {
  auto r = httpRequest("http://127.0.0.1:" + std::to_string(port) + "/health");
  return r.curlCode == 0 && r.status == 200;
}

// The same manager is used for both attempts, so the second one also shows that a failed start
// clears its own state.
TEST(ServerLifecycle, TakenPortFailsClearlyAndTheManagerCanRetry) {
  PortHolder holder;
  auto pool = std::make_shared<FakeModelPool>();
  ServerManager manager("127.0.0.1", holder.port(), pool);
  base::LogCapture logs;
  try {
    manager.startInBackground();
    FAIL() << "bound a taken port";
  } catch (const ServerError& e) {
    EXPECT_EQ(e.kind(), ServerError::Kind::bindFailed);
    EXPECT_EQ(std::string(e.what()).rfind("Failed to bind server: ", 0), 0u) << e.what();
    // Together with the prefix check this demands that a reason follows the fixed text.
    EXPECT_NE(std::string(e.what()), "Failed to bind server: ");
  }
  EXPECT_FALSE(manager.isRunning());
  EXPECT_EQ(logs.countContaining("Failed to bind server: "), 1u);
  // stop() has not been called yet, so this line comes from the failed start cleaning up after
  // itself.
  EXPECT_EQ(logs.count("Server shutdown complete"), 1u);

  holder.release();
  manager.startInBackground();  // not "already running": the failed start left nothing behind
  EXPECT_TRUE(manager.isRunning());
  EXPECT_TRUE(healthAnswers(holder.port()));
  manager.stop();
}

TEST(ServerLifecycle, SecondStartIsRefusedAndTheFirstKeepsAnswering) {
  auto pool = std::make_shared<FakeModelPool>();
  ServerManager manager("127.0.0.1", 0, pool);
  manager.startInBackground();
  // Created after the first start, so the log of the refused second start is what gets counted.
  base::LogCapture logs;
  try {
    manager.startInBackground();
    FAIL() << "started twice";
  } catch (const ServerError& e) {
    EXPECT_EQ(e.kind(), ServerError::Kind::alreadyRunning);
    EXPECT_STREQ(e.what(), "Server is already running");
  }
  EXPECT_EQ(logs.count("Server already started"), 1u);
  EXPECT_TRUE(manager.isRunning());
  EXPECT_TRUE(healthAnswers(manager.boundPort()));
  manager.stop();
  EXPECT_FALSE(manager.isRunning());
}

// stop() logs its two lines whether or not a server runs. The counts add up over the test: one
// stop before the start and two after it make 3, while a channel was open for just one of them.
TEST(ServerLifecycle, StopWithoutStartAndTwiceOnlyLogs) {
  auto pool = std::make_shared<FakeModelPool>();
  ServerManager manager("127.0.0.1", 0, pool);
  base::LogCapture logs;
  manager.stop();
  EXPECT_EQ(logs.count("Stopping embedded LLM server"), 1u);
  EXPECT_EQ(logs.count("Server shutdown complete"), 1u);
  EXPECT_FALSE(manager.isRunning());

  manager.startInBackground();
  manager.stop();
  manager.stop();
  EXPECT_EQ(logs.count("Stopping embedded LLM server"), 3u);
  EXPECT_EQ(logs.count("Server shutdown complete"), 3u);
  EXPECT_EQ(logs.count("Channel closed successfully"), 1u);
  EXPECT_FALSE(manager.isRunning());
}

TEST(ServerLifecycle, AfterStopANewManagerBindsTheSamePort) {
  auto pool = std::make_shared<FakeModelPool>();
  int port = 0;
  {
    ServerManager first("127.0.0.1", 0, pool);
    first.startInBackground();
    port = first.boundPort();
    // A keep-alive client still connected when the server stops.
    RawConnection idle(port);
    ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_NE(idle.readUntil("\"ok\"").find("200 OK"), std::string::npos);
    // The server closes first, which can leave the old connection in TIME_WAIT on this port. The
    // second manager has to bind in spite of that.
    first.stop();
    EXPECT_TRUE(idle.closedByServer());
  }
  ServerManager second("127.0.0.1", port, pool);
  EXPECT_NO_THROW(second.startInBackground());
  EXPECT_TRUE(healthAnswers(port));
  second.stop();
}

// The run emits "one" and then holds before index 1. Since nothing releases it, a stop() that
// merely waited for the run would hang.
TEST(ServerLifecycle, StopDuringAStreamEndsItAndReturns) {
  auto pool = std::make_shared<FakeModelPool>();
  FakeModelPool::Script script;
  script.pieces = {"one", "two", "three"};
  script.holdBeforePiece = 1;
  pool->setScript(script);
  ServerManager manager("127.0.0.1", 0, pool);
  manager.startInBackground();

  // The request lasts as long as the stream, so it needs its own thread while this one stops the
  // server.
  auto client = std::async(std::launch::async, [port = manager.boundPort()] {
    RequestOptions options;
    options.method = "POST";
    options.body = R"({"model":"qwen3","messages":[{"role":"user","content":"hi"}],"stream":true})";
    return httpRequest("http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions", options);
  });
  // Without this wait the stop could arrive before the run began, and there would be no stream to
  // cut.
  ASSERT_TRUE(pool->waitUntilHolding());
  manager.stop();  // never released: only the stop can end the run
  EXPECT_FALSE(manager.isRunning());
  // Checked right after stop() returns, so the run must already have ended by then. The ASSERT
  // guards the index below.
  ASSERT_EQ(pool->ends().size(), 1u);
  EXPECT_TRUE(pool->ends()[0].cancelled);
  auto reply = client.get();
  // The status line left before the stop, so it stays 200. The missing "[DONE]" is what tells the
  // client that the stream was cut short.
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("\"one\""), std::string::npos);
  EXPECT_EQ(reply.body.find("[DONE]"), std::string::npos);
}

}  // namespace
}  // namespace mirel::test
