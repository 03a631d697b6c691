/*
 * Accepts connections on one thread and gives each its own thread, which reads a single request,
 * picks a route, runs the handler and closes the socket. The threads hold the shared State by
 * shared_ptr, and its mutex guards the routes, the log, the thread and socket lists and the
 * stopping flag. Handlers run outside that mutex, so they may block or call back into the server.
 * Teardown keeps a fixed order: set the flag, wake and join the acceptor, shut the sockets down,
 * then join the connection threads.
 */
#include "support_http/loopback_http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace mirel::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Route {
  std::string method;
  std::string prefix;
  LoopbackHttpServer::Handler handler;
};

// The void pointer keeps Boost out of the header; serve() is what puts a tcp::socket behind it.
tcp::socket& socketOf(void* p) { return *static_cast<tcp::socket*>(p); }

}  // namespace

std::string HttpResponder::reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

bool HttpResponder::write(std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(socketOf(socket_), asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

void HttpResponder::sendHead(int status, std::optional<std::uint64_t> contentLength, const Headers& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (contentLength) head += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
  head += "Connection: close\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  write(head);
}

void HttpResponder::send(int status, std::string_view body, const Headers& headers) {
  sendHead(status, body.size(), headers);
  write(body);
}

struct LoopbackHttpServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread acceptThread;
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<Route> routes;
  std::vector<std::string> log;
  std::vector<std::thread> connections;
  // Kept until the server goes, so that the destructor can shut down a socket whose thread is
  // blocked in a read or write.
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  bool stopping = false;
  unsigned short port = 0;

  void serve(const std::shared_ptr<tcp::socket>& socket);
};

LoopbackHttpServer::LoopbackHttpServer() : state_(std::make_shared<State>()) {
  auto& s = *state_;
  // Port 0 has the system choose a free port, which is read back after the bind.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(asio::socket_base::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  s.acceptThread = std::thread([state = state_] {
    while (true) {
      auto socket = std::make_shared<tcp::socket>(state->io);
      boost::system::error_code ec;
      state->acceptor.accept(*socket, ec);
      // One lock covers the test of stopping and the storing of socket and thread, so no
      // connection starts without being listed for the destructor. The flag is tested before ec,
      // so the destructor's own wake-up connection ends the loop and is not served.
      std::lock_guard lock(state->mutex);
      if (state->stopping) return;
      if (ec) continue;
      state->sockets.push_back(socket);
      state->connections.emplace_back([state, socket] { state->serve(socket); });
    }
  });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
  }
  s.cv.notify_all();
  boost::system::error_code ec;
  {  // wakes the blocking accept
    tcp::socket poke(s.io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port), ec);
  }
  // Joined before the lists are taken, so that no connection can be added to them afterwards.
  s.acceptThread.join();
  s.acceptor.close(ec);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mutex);
    for (auto& socket : s.sockets) socket->shutdown(tcp::socket::shutdown_both, ec);
    // The threads are moved out and joined without the mutex, because serve() needs it to log its
    // request and find a route; joining under the lock could deadlock.
    threads.swap(s.connections);
  }
  for (auto& t : threads) t.join();
}

void LoopbackHttpServer::State::serve(const std::shared_ptr<tcp::socket>& socket) {
  boost::beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  // 64 * 1048576 = 67108864 bytes; a larger body ends the read with an error.
  parser.body_limit(64u << 20);
  boost::system::error_code ec;
  http::read(*socket, buffer, parser, ec);
  if (ec) return;
  const auto& message = parser.get();
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  // "/a?x=1" gives the path "/a" and the query "x=1"; without a "?" the substr up to npos takes
  // the whole target.
  const auto question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  for (const auto& field : message) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // A header that is sent twice keeps its last value.
    request.headers[name] = std::string(field.value());
  }
  request.body = message.body();

  // Copied under the lock, since route() may move the vector's elements while the handler runs.
  Handler handler;
  {
    std::lock_guard lock(mutex);
    // Logged before the handler runs, so waitForRequest() can return while the answer is still
    // being held back.
    log.push_back(request.target);
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if ((it->method.empty() || it->method == request.method) && request.path.starts_with(it->prefix)) {
        handler = it->handler;
        break;
      }
    }
  }
  cv.notify_all();
  HttpResponder responder(socket.get());
  if (handler) {
    handler(request, responder);
  } else {
    responder.send(404);
  }
  socket->shutdown(tcp::socket::shutdown_both, ec);
  socket->close(ec);
}

std::string LoopbackHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

unsigned short LoopbackHttpServer::port() const { return state_->port; }

void LoopbackHttpServer::route(std::string method, std::string pathPrefix, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->routes.push_back({std::move(method), std::move(pathPrefix), std::move(handler)});
}

std::vector<std::string> LoopbackHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

void LoopbackHttpServer::clearRequests() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
}

void LoopbackHttpServer::waitForRequest(const std::string& part) const {
  std::unique_lock lock(state_->mutex);
  // The log is tested before the first sleep, so an earlier request counts too unless
  // clearRequests() has dropped it.
  state_->cv.wait(lock, [&] {
    if (state_->stopping) return true;
    return std::any_of(state_->log.begin(), state_->log.end(),
                       [&](const std::string& r) { return r.find(part) != std::string::npos; });
  });
}

// Binds to port 0 to learn a free port number, then gives the port up again.
std::string LoopbackHttpServer::closedPortUrl() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace mirel::test
