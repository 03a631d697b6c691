#pragma once
// An in-process HTTP/1.1 server on 127.0.0.1 for tests and benchmarks. A
// test gives it routes (method and path prefix, newest first); each request
// gets its own thread and connection, answered once and closed, so a handler
// may block (to hold or stall a response) without stopping the others.
//
//   LoopbackHttpServer server;                     // an ephemeral port
//   server.route("GET", "/v1/models", [](const HttpRequest&, HttpResponder& out) {
//     out.send(200, R"({"data":[]})", {{"Content-Type", "application/json"}});
//   });
//   curl(server.url() + "/v1/models");
//   server.waitForRequest("/v1/models");
//
// Unrouted requests answer 404. Destruction closes every connection and
// joins every handler; a handler that waits must also wake on its owner's
// own stop (see FakeHub).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirel::test {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // the target without its query
  std::string query;   // after "?", may be empty
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Writes one answer on a request's connection.
class HttpResponder {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Status line, Content-Length, Connection: close, the headers, the body.
  void send(int status, std::string_view body = {}, const Headers& headers = {});
  // The head alone, announcing `contentLength` bytes (none: no length, the
  // body ends when the connection closes); then write() the body in parts.
  void sendHead(int status, std::optional<std::uint64_t> contentLength, const Headers& headers = {});
  // Raw bytes; false once the client has gone.
  bool write(std::string_view bytes);

  static std::string reason(int status);

 private:
  friend class LoopbackHttpServer;
  explicit HttpResponder(void* socket) : socket_(socket) {}
  void* socket_;
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpResponder&)>;

  LoopbackHttpServer();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  unsigned short port() const;

  // `method` empty: any method. Paths match by prefix; the newest route that
  // matches wins, so a test can put its own in front of a fixture's.
  void route(std::string method, std::string pathPrefix, Handler handler);

  // Request targets in arrival order.
  std::vector<std::string> requests() const;
  void clearRequests();
  // Blocks until a request whose target contains `part` has arrived (or the
  // server stops).
  void waitForRequest(const std::string& part) const;

  // A URL on which nothing listens.
  static std::string closedPortUrl();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mirel::test
