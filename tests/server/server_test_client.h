#pragma once
// Clients for the server tests: libcurl for ordinary requests and streams,
// a raw socket for what libcurl will not send (HTTP/1.0 by hand, pipelining,
// garbage), and a fixture that runs a server on a free loopback port.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/server_manager.h"
#include "fake_model_pool.h"

namespace mirel::test {

struct HttpReply {
  int curlCode = 0;      // CURLE_OK is 0
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

struct RequestOptions {
  std::string method = "GET";
  std::optional<std::string> body;
  std::vector<std::string> headers;  // "Name: value"
  long timeoutMs = 30000;
  // Called with each complete server-sent event ("data: ..." without the blank
  // line); returning false aborts the transfer.
  std::function<bool(const std::string&)> onEvent;
};

inline RequestOptions makeOptions(std::string method, std::optional<std::string> body = std::nullopt,
                                  std::vector<std::string> headers = {}) {
  RequestOptions options;
  options.method = std::move(method);
  options.body = std::move(body);
  options.headers = std::move(headers);
  return options;
}

HttpReply httpRequest(const std::string& url, const RequestOptions& options = {});

// Splits an event-stream body on blank lines.
std::vector<std::string> splitEvents(const std::string& body);

class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(const std::string& bytes);
  // Everything until the server closes (or the safety limit passes).
  std::string readUntilClosed(int limitMs = 20000);
  // Reads until `text` has arrived; returns all bytes read so far.
  std::string readUntil(const std::string& text, int limitMs = 20000);
  // Reads one reply that carries Content-Length, leaving what follows it for
  // the next read; its status, or -1 when none arrives whole in time.
  int readReply(int limitMs = 20000);
  // True when the server has closed its side (read returns 0 or a reset).
  bool closedByServer(int limitMs = 20000);
  void close();

 private:
  int fd_ = -1;
  std::string pending_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string url(const std::string& path) const;
  int port() const { return server_->boundPort(); }
  HttpReply post(const std::string& body, std::vector<std::string> headers = {});
  HttpReply postJSON(const nlohmann::json& body) { return post(body.dump()); }

  std::shared_ptr<FakeModelPool> pool_ = std::make_shared<FakeModelPool>();
  std::unique_ptr<server::ServerManager> server_;
};

// A server started by the test itself, with the timings and limits it lowers.
class BoundedServerTest : public ::testing::Test {
 protected:
  void start(server::ServerTimings timings = {}, server::ServerLimits limits = {}) {
    server_ = std::make_unique<server::ServerManager>("127.0.0.1", 0, pool_);
    server_->setTimings(timings);
    server_->setLimits(limits);
    server_->startInBackground();
    ASSERT_TRUE(server_->isRunning());
  }
  void TearDown() override {
    pool_->release();
    if (server_) server_->stop();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->boundPort()) + path;
  }
  int port() const { return server_->boundPort(); }

  std::shared_ptr<FakeModelPool> pool_ = std::make_shared<FakeModelPool>();
  std::unique_ptr<server::ServerManager> server_;
};

inline const std::string kHealthHead = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

}  // namespace mirel::test
