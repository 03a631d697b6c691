#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>

#include <utility>

#include "server/http_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <vector>
#include <optional>

#include "base/logging.h"
#include "server/completions_handler.h"
#include "server/console.h"
#include "server/http_handler.h"
#include "server/response_channel.h"

namespace mirel::server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

const base::Logger& logger() {
  static const base::Logger log{"HTTPHandler"};
  return log;
}

// After a request body this large (and the copies made from it) is freed,
// the allocator gives its free pages back: it would otherwise keep them, its
// threshold for mapping large blocks of their own raised by the first one.
constexpr std::size_t kTrimAfterBytes = 1024 * 1024;

// Bytes of pipelined requests kept while a completion runs; beyond this the
// connection stops reading until the completion has ended.
constexpr std::size_t kMaxBufferedWhileBusy = 1024 * 1024;
constexpr std::size_t kMaxDrainBytes = 16 * 1024 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kMaxCoalescedBytes = 256 * 1024;
constexpr std::size_t kFirstReadBytes = 16 * 1024;

template <class Message>
void applyHeaders(Message& message, const HeaderList& headers) {
  for (const auto& [name, value] : headers) message.insert(name, value);
}

// A request body is framed by chunked alone or by Content-Length: any other
// coding, or chunked together with a length, leaves its end in doubt, and a
// request smuggled behind it could be read as the next one.
template <class Fields>
bool framingIsSound(const Fields& head) {
  const auto codings = head.count(http::field::transfer_encoding);
  if (codings == 0) return true;
  if (codings > 1 || head.count(http::field::content_length) > 0) return false;
  std::string_view value = head[http::field::transfer_encoding];
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return beast::iequals(value, "chunked");
}

bool isMalformed(const error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_method).category();
  return ec.category() == category && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The bytes of one request body held against the server's cap, given back
// when the request has been answered.
class BodyBytes {
 public:
  explicit BodyBytes(ServerContext& context) : context_(context) {}
  ~BodyBytes() {
    if (held_ == 0) return;  // most requests: the shared count is not touched
    context_.releaseBytes(held_);
    if (held_ >= kTrimAfterBytes) ::malloc_trim(0);
  }
  BodyBytes(const BodyBytes&) = delete;
  BodyBytes& operator=(const BodyBytes&) = delete;
  bool growTo(std::size_t bytes) {
    if (bytes <= held_) return true;
    if (!context_.reserveBytes(bytes - held_)) return false;
    held_ = bytes;
    return true;
  }

 private:
  ServerContext& context_;
  std::size_t held_ = 0;
};

class HttpConnection final : public ResponseChannel,
                             public ClosableConnection,
                             public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(tcp::socket socket, std::shared_ptr<ServerContext> context)
      : socket_(std::move(socket)),
        context_(std::move(context)),
        doneTimer_(socket_.get_executor()),
        watchTimer_(socket_.get_executor()),
        deadline_(socket_.get_executor()),
        writeDeadline_(socket_.get_executor()) {}
  ~HttpConnection() override {
    if (counted_) context_->connectionEnded();
  }
  void setCounted() { counted_ = true; }

  net::awaitable<void> run();
  tcp::socket::executor_type executor() { return socket_.get_executor(); }

  void writeResponse(HttpResponse response, Completion done) override {
    enqueue(Job{Job::Kind::whole, std::move(response), {}, std::move(done)});
  }
  void writeStreamHead(HttpResponse head, Completion done) override {
    enqueue(Job{Job::Kind::head, std::move(head), {}, std::move(done)});
  }
  void writeStreamBody(std::string bytes, Completion done) override {
    enqueue(Job{Job::Kind::body, {}, std::move(bytes), std::move(done)});
  }
  void writeStreamEnd(Completion done) override { enqueue(Job{Job::Kind::end, {}, {}, std::move(done)}); }

  std::stop_token stopToken() const override { return stop_.get_token(); }

  std::int64_t waitingSince() const override {
    if (closing_.load(std::memory_order_relaxed)) return 0;
    // A reply the client does not take holds the connection as surely as a
    // request it does not send: both make room for a new connection.
    const std::int64_t waiting = waitingSince_.load(std::memory_order_relaxed);
    const std::int64_t writing = writingSince_.load(std::memory_order_relaxed);
    if (waiting == 0) return writing;
    if (writing == 0) return waiting;
    return std::min(waiting, writing);
  }

  void closeNow() override {
    closing_.store(true, std::memory_order_relaxed);
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      self->fail("Server is stopping");
      error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
      self->socket_.close(ignored);
    });
  }

 private:
  struct Job {
    enum class Kind { whole, head, body, end } kind;
    HttpResponse response;
    std::string bytes;
    Completion done;
  };

  net::awaitable<void> serveCompletion(HttpRequest request);
  // Reads the rest of the body within the body deadlines, holding its bytes
  // against the server's cap; false (nothing answered yet) when it would pass it.
  net::awaitable<bool> readBody(http::request_parser<http::string_body>& parser, BodyBytes& held,
                                error_code& ec);
  // Answers at once and closes, reading what the client still sends for a while.
  net::awaitable<void> refuse(const HttpResponse& reply);
  void markWaiting() {
    waitingSince_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  void markBusy() { waitingSince_.store(0, std::memory_order_relaxed); }
  net::awaitable<void> writeDirect(const HttpResponse& reply, bool keepAlive, error_code& ec);
  net::awaitable<void> lingeringClose();

  void enqueue(Job job) {
    net::post(socket_.get_executor(), [self = shared_from_this(), job = std::move(job)]() mutable {
      self->queue_.push_back(std::move(job));
      self->pump();
    });
  }

  void pump();
  static net::awaitable<void> drainJobs(std::shared_ptr<HttpConnection> self) { co_await self->drainQueue(); }
  net::awaitable<void> drainQueue();

  // Writes under the reply deadlines: the whole within replyTimeout, no
  // pause between two writes longer than replyGapTimeout; past either the
  // connection is closed and `ec` set.
  template <class Serializer>
  net::awaitable<void> writeTimed(Serializer& serializer, bool headerOnly, error_code& ec);
  net::awaitable<void> writeTimed(net::const_buffer data, error_code& ec);
  std::chrono::steady_clock::time_point startWriting();
  void wrote() {
    writingSince_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  void endWriting() { writingSince_.store(0, std::memory_order_relaxed); }
  bool armWriteDeadline(std::chrono::steady_clock::time_point end);
  void waitForWriteDeadline(std::uint64_t generation);
  void disarmWriteDeadline();
  // Bytes the kernel still holds for the client (-1 when unknown).
  std::int64_t unsentBytes();

  void fail(const std::string& reason) {
    if (!failure_) failure_ = reason;
    stop_.request_stop();
  }

  void armWatch();
  // Cancels the socket's pending operation unless disarmed before `after`
  // passes; what was cancelled then fails and the connection ends.
  void armDeadline(std::chrono::milliseconds after, const char* reason);
  void disarmDeadline();
  // Waits until the next request's first byte is here (or already buffered).
  net::awaitable<void> awaitNextRequest(error_code& ec);

  tcp::socket socket_;
  std::shared_ptr<ServerContext> context_;
  beast::flat_buffer buffer_;
  std::stop_source stop_;

  // Completion writes, in issue order, one at a time.
  std::deque<Job> queue_;
  bool writing_ = false;
  bool chunked_ = true;
  std::optional<std::string> failure_;  // once set, every later write fails with it

  bool keepAliveRequested_ = true;
  bool closeAfterResponse_ = false;
  bool completionDone_ = false;
  bool watchPending_ = false;
  bool peerGone_ = false;
  net::steady_timer doneTimer_;
  net::steady_timer watchTimer_;
  net::steady_timer deadline_;
  std::uint64_t deadlineGeneration_ = 0;  // a deadline fires only for its own arming
  net::steady_timer writeDeadline_;
  std::uint64_t writeGeneration_ = 0;
  std::atomic<std::int64_t> writingSince_{0};  // last progress of a write under way, else 0
  std::chrono::steady_clock::time_point writeEnd_{};
  std::int64_t queuedAtArm_ = -1;
  bool counted_ = false;  // in the context's count of open connections
  std::atomic<std::int64_t> waitingSince_{0};
  std::atomic<bool> closing_{false};
};

void HttpConnection::pump() {
  if (writing_ || queue_.empty()) return;
  writing_ = true;
  net::co_spawn(socket_.get_executor(), drainJobs(shared_from_this()), net::detached);
}

net::awaitable<void> HttpConnection::drainQueue() {
  while (!queue_.empty()) {
    Job job = std::move(queue_.front());
    queue_.pop_front();
    if (failure_) {
      if (job.done) job.done(failure_);
      continue;
    }
    std::vector<Completion> dones;
    dones.push_back(std::move(job.done));
    error_code ec;
    switch (job.kind) {
      case Job::Kind::whole: {
        http::response<http::string_body> res{static_cast<http::status>(job.response.status), job.response.version};
        applyHeaders(res, job.response.headers);
        res.body() = std::move(job.response.body);
        const bool keepAlive = keepAliveRequested_ && !job.response.closeConnection;
        res.keep_alive(keepAlive);
        if (!keepAlive) closeAfterResponse_ = true;
        http::response_serializer<http::string_body> serializer{res};
        co_await writeTimed(serializer, false, ec);
        break;
      }
      case Job::Kind::head: {
        http::response<http::empty_body> res{static_cast<http::status>(job.response.status), job.response.version};
        applyHeaders(res, job.response.headers);
        chunked_ = job.response.version >= 11;
        if (chunked_) {
          res.chunked(true);
          if (!keepAliveRequested_) closeAfterResponse_ = true;
        } else {
          closeAfterResponse_ = true;  // the body ends where the connection does
        }
        http::response_serializer<http::empty_body> serializer{res};
        serializer.split(true);
        co_await writeTimed(serializer, true, ec);
        break;
      }
      case Job::Kind::body: {
        // Pieces queued while the previous write was in flight go out in one
        // write: the model may produce faster than the socket drains.
        std::string data;
        auto append = [&](Job& piece) {
          if (chunked_) {
            char size[20];
            int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.bytes.size());
            data.append(size, static_cast<std::size_t>(n));
            data.append(piece.bytes);
            data.append("\r\n");
          } else {
            data.append(piece.bytes);
          }
        };
        append(job);
        while (!queue_.empty() && queue_.front().kind == Job::Kind::body && data.size() < kMaxCoalescedBytes) {
          append(queue_.front());
          dones.push_back(std::move(queue_.front().done));
          queue_.pop_front();
        }
        co_await writeTimed(net::buffer(data), ec);
        break;
      }
      case Job::Kind::end: {
        if (chunked_) {
          static const std::string kLastChunk = "0\r\n\r\n";
          co_await writeTimed(net::buffer(kLastChunk), ec);
        }
        break;
      }
    }
    if (ec) fail(ec.message());
    for (const auto& done : dones) {
      if (done) done(ec ? failure_ : std::nullopt);
    }
  }
  writing_ = false;
}

std::chrono::steady_clock::time_point HttpConnection::startWriting() {
  wrote();
  return std::chrono::steady_clock::now() + context_->timings().replyTimeout;
}

bool HttpConnection::armWriteDeadline(std::chrono::steady_clock::time_point end) {
  if (end <= std::chrono::steady_clock::now()) return false;
  writeEnd_ = end;
  queuedAtArm_ = unsentBytes();
  const std::uint64_t generation = ++writeGeneration_;
  waitForWriteDeadline(generation);
  return true;
}

void HttpConnection::waitForWriteDeadline(std::uint64_t generation) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(writeEnd_ - std::chrono::steady_clock::now());
  writeDeadline_.expires_after(std::max(std::chrono::milliseconds(0), std::min(left, context_->timings().replyGapTimeout)));
  writeDeadline_.async_wait([self = shared_from_this(), generation](error_code ec) {
    if (ec || generation != self->writeGeneration_) return;
    // A write waits until much of the socket's buffer is free; the client may
    // be taking the reply all the while. What is still queued tells.
    const std::int64_t queued = self->unsentBytes();
    if (queued >= 0 && queued < self->queuedAtArm_ && std::chrono::steady_clock::now() < self->writeEnd_) {
      self->queuedAtArm_ = queued;
      self->wrote();
      self->waitForWriteDeadline(generation);
      return;
    }
    logger().debug("Closing connection: %s", std::string("reply not read in time"));
    self->fail("Reply not read in time");
    // Reset rather than close: the kernel would otherwise keep the untaken
    // reply queued for a client that does not read it.
    error_code ignored;
    self->socket_.set_option(net::socket_base::linger(true, 0), ignored);
    self->socket_.close(ignored);
  });
}

std::int64_t HttpConnection::unsentBytes() {
  int queued = 0;
  if (!socket_.is_open() || ::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

void HttpConnection::disarmWriteDeadline() {
  ++writeGeneration_;
  writeDeadline_.cancel();
}

template <class Serializer>
net::awaitable<void> HttpConnection::writeTimed(Serializer& serializer, bool headerOnly, error_code& ec) {
  const auto end = startWriting();
  while (headerOnly ? !serializer.is_header_done() : !serializer.is_done()) {
    if (!armWriteDeadline(end)) {
      ec = net::error::timed_out;
      break;
    }
    const std::size_t n =
        co_await http::async_write_some(socket_, serializer, net::redirect_error(net::use_awaitable, ec));
    disarmWriteDeadline();
    if (ec) break;
    if (n > 0) wrote();
  }
  endWriting();
}

net::awaitable<void> HttpConnection::writeTimed(net::const_buffer data, error_code& ec) {
  const auto end = startWriting();
  while (data.size() > 0) {
    if (!armWriteDeadline(end)) {
      ec = net::error::timed_out;
      break;
    }
    const std::size_t n = co_await socket_.async_write_some(data, net::redirect_error(net::use_awaitable, ec));
    disarmWriteDeadline();
    if (ec) break;
    data += n;
    if (n > 0) wrote();
  }
  endWriting();
}

// While a completion runs, a read stays posted so that a client that leaves
// is noticed even when nothing is being written. Bytes that arrive meanwhile
// (a pipelined request) are kept for the next round.
void HttpConnection::armWatch() {
  if (buffer_.size() >= kMaxBufferedWhileBusy) return;
  watchPending_ = true;
  socket_.async_read_some(buffer_.prepare(16 * 1024), [self = shared_from_this()](error_code ec, std::size_t n) {
    self->watchPending_ = false;
    if (!ec) {
      self->buffer_.commit(n);
      if (!self->completionDone_) {
        self->armWatch();
        return;
      }
    } else if (ec != net::error::operation_aborted) {
      self->peerGone_ = true;
      self->fail(ec == net::error::eof ? std::string("Connection closed by peer") : ec.message());
    }
    self->watchTimer_.cancel();
  });
}

void HttpConnection::armDeadline(std::chrono::milliseconds after, const char* reason) {
  const std::uint64_t generation = ++deadlineGeneration_;
  deadline_.expires_after(after);
  deadline_.async_wait([self = shared_from_this(), generation, reason](error_code ec) {
    if (ec || generation != self->deadlineGeneration_) return;
    logger().debug("Closing connection: %s", std::string(reason));
    error_code ignored;
    self->socket_.cancel(ignored);
  });
}

void HttpConnection::disarmDeadline() {
  ++deadlineGeneration_;
  deadline_.cancel();
}

net::awaitable<void> HttpConnection::awaitNextRequest(error_code& ec) {
  if (buffer_.size() > 0) co_return;
  armDeadline(context_->timings().idleTimeout, "idle between requests");
  // A read rather than a readiness wait: it often finds the next request
  // already here, and it does not re-register the socket with epoll each
  // time as a wait does.
  const std::size_t n =
      co_await socket_.async_read_some(buffer_.prepare(kFirstReadBytes), net::redirect_error(net::use_awaitable, ec));
  buffer_.commit(n);
  disarmDeadline();
}

net::awaitable<void> HttpConnection::writeDirect(const HttpResponse& reply, bool keepAlive, error_code& ec) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), reply.version};
  applyHeaders(res, reply.headers);
  res.body() = reply.body;
  res.keep_alive(keepAlive);
  http::response_serializer<http::string_body> serializer{res};
  co_await writeTimed(serializer, false, ec);
}

// After refusing a request whose body is still on its way, read and drop it
// for a while so the client sees the reply instead of a reset.
net::awaitable<void> HttpConnection::lingeringClose() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  net::steady_timer deadline(socket_.get_executor());
  deadline.expires_after(kDrainTime);
  deadline.async_wait([self = shared_from_this()](error_code waitError) {
    if (!waitError) {
      error_code ignored;
      self->socket_.close(ignored);
    }
  });
  std::size_t drained = 0;
  std::array<char, 16 * 1024> scratch;
  while (drained < kMaxDrainBytes) {
    std::size_t n = co_await socket_.async_read_some(net::buffer(scratch), net::redirect_error(net::use_awaitable, ec));
    if (ec) break;
    drained += n;
  }
  deadline.cancel();
}

net::awaitable<void> HttpConnection::refuse(const HttpResponse& reply) {
  error_code writeError;
  co_await writeDirect(reply, false, writeError);
  if (!writeError) co_await lingeringClose();
}

net::awaitable<bool> HttpConnection::readBody(http::request_parser<http::string_body>& parser, BodyBytes& held,
                                              error_code& ec) {
  // A declared length is held before a byte of it is read; a chunked body
  // as it grows.
  if (!held.growTo(parser.content_length().value_or(0))) co_return false;
  auto expect = parser.get()[http::field::expect];
  if (beast::iequals(expect, "100-continue") && parser.get().version() >= 11) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await writeTimed(net::buffer(kContinue), ec);
    if (ec) co_return true;
  }
  const ServerTimings& timings = context_->timings();
  const auto end = std::chrono::steady_clock::now() + timings.bodyTimeout;
  while (!parser.is_done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      logger().debug("Closing connection: %s", std::string("request body too slow"));
      ec = net::error::timed_out;
      co_return true;
    }
    armDeadline(std::min(left, timings.bodyGapTimeout), "request body too slow");
    co_await http::async_read_some(socket_, buffer_, parser, net::redirect_error(net::use_awaitable, ec));
    disarmDeadline();
    if (ec) co_return true;
    if (!held.growTo(parser.get().body().size())) co_return false;
  }
  co_return true;
}

net::awaitable<void> HttpConnection::serveCompletion(HttpRequest request) {
  consoleLine("[HTTPHandler] Dispatching to CompletionsHandler...");
  completionDone_ = false;
  auto self = shared_from_this();
  const unsigned version = request.version;
  const auto started = context_->startTask([self, version, body = std::move(request.body)]() mutable {
    consoleLine("[HTTPHandler] Task started for completions");
    CompletionsHandler::handle(version, body, *self, self->context_->pool());
    const bool large = body.size() >= kTrimAfterBytes;
    std::string().swap(body);
    if (large) ::malloc_trim(0);
    consoleLine("[HTTPHandler] CompletionsHandler.handle completed");
    net::post(self->socket_.get_executor(), [self] {
      self->completionDone_ = true;
      self->doneTimer_.cancel();
      if (self->watchPending_) {
        error_code ignored;
        self->socket_.cancel(ignored);
      }
    });
  });
  if (started == ServerContext::TaskStart::stopping) {
    fail("Server is stopping");
    co_return;
  }
  if (started == ServerContext::TaskStart::busy) {
    logger().error("Completion refused: %ld completions already admitted",
                   static_cast<long>(context_->limits().maxCompletions));
    error_code ec;
    co_await writeDirect(HTTPHandler::completionsBusy(version), keepAliveRequested_, ec);
    if (ec || !keepAliveRequested_) closeAfterResponse_ = true;
    co_return;
  }
  armWatch();
  error_code ec;
  while (!completionDone_) {
    doneTimer_.expires_at(net::steady_timer::time_point::max());
    co_await doneTimer_.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
  while (watchPending_) {
    watchTimer_.expires_at(net::steady_timer::time_point::max());
    co_await watchTimer_.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

net::awaitable<void> HttpConnection::run() {
  auto self = shared_from_this();
  try {
    for (bool first = true;; first = false) {
      error_code ec;
      // A new connection owes its first head at once; a kept-alive one may
      // rest for a while first. Neither timer runs while a response is out.
      markWaiting();
      if (!first) {
        co_await awaitNextRequest(ec);
        if (ec) break;
      }
      BodyBytes held(*context_);
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxHeaderBytes);
      parser.body_limit(kMaxBodyBytes);
      armDeadline(context_->timings().headTimeout, "no complete request head in time");
      co_await http::async_read_header(socket_, buffer_, parser, net::redirect_error(net::use_awaitable, ec));
      disarmDeadline();
      if (!ec) {
        // One Host and one Origin: with two, the checks below could be
        // passed by one and the request meant for the other.
        const auto& head = parser.get();
        const char* duplicate = head.count(http::field::host) > 1     ? "Duplicate Host header"
                                : head.count(http::field::origin) > 1 ? "Duplicate Origin header"
                                : !framingIsSound(head)               ? "Unsupported Transfer-Encoding"
                                                                      : nullptr;
        if (duplicate) {
          logger().error("Rejected request: %s", std::string(duplicate));
          co_await refuse(HTTPHandler::badRequest(head.version(), duplicate));
          break;
        }
      }
      if (!ec && !parser.is_done()) {
        const bool room = co_await readBody(parser, held, ec);
        if (!room) {
          logger().error("Request body refused: %ld bytes of request bodies already held",
                         static_cast<long>(context_->bufferedBytes()));
          co_await refuse(HTTPHandler::serverBusy(parser.get().version()));
          break;
        }
      }
      if (ec == http::error::body_limit) {
        error_code writeError;
        unsigned version = parser.is_header_done() ? parser.get().version() : 11;
        co_await writeDirect(HTTPHandler::bodyTooLarge(version), false, writeError);
        if (!writeError) co_await lingeringClose();
        break;
      }
      if (ec && isMalformed(ec)) {
        logger().error("Channel error: %s", ec.message());
        error_code writeError;
        co_await writeDirect(HTTPHandler::malformedRequest(), false, writeError);
        if (!writeError) co_await lingeringClose();
        break;
      }
      if (ec) break;  // the peer closed or the connection failed
      markBusy();

      auto message = parser.release();
      HttpRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      request.version = message.version();
      if (auto it = message.find(http::field::host); it != message.end()) request.host = std::string(it->value());
      if (auto it = message.find(http::field::origin); it != message.end()) request.origin = std::string(it->value());
      request.body = std::move(message.body());
      keepAliveRequested_ = message.keep_alive();
      closeAfterResponse_ = false;

      const std::string shown = base::isPlainText(request.method, 32) && base::isPlainText(request.target)
                                    ? request.method + " " + request.target
                                    : base::boundedText(request.method, 32) + " " + base::boundedText(request.target);
      consoleLine("[HTTPHandler] Received request head: " + shown);
      consoleLine("[HTTPHandler] Processing request: " + shown);

      HttpResponse reply;
      if (auto rejection = HTTPHandler::checkCaller(request)) {
        reply = std::move(*rejection);
      } else {
        auto outcome = HTTPHandler::route(request);
        if (outcome.action == HTTPHandler::Action::completion) {
          co_await serveCompletion(std::move(request));
          if (failure_ || peerGone_ || closeAfterResponse_) break;
          continue;
        }
        reply = std::move(outcome.response);
      }
      bool keepAlive = keepAliveRequested_ && !reply.closeConnection;
      co_await writeDirect(reply, keepAlive, ec);
      if (ec || !keepAlive || failure_) break;
    }
  } catch (const std::exception& e) {
    logger().error("Channel error: %s", e.what());
  }
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
}

// Parameters live in the coroutine frame, so the connection stays alive for
// the whole session.
net::awaitable<void> serve(std::shared_ptr<HttpConnection> connection) { co_await connection->run(); }

}  // namespace

void startConnection(tcp::socket socket, std::shared_ptr<ServerContext> context) {
  // Each server-sent event must leave at once; Nagle would hold a small event
  // back until the previous one is acknowledged.
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(net::socket_base::reuse_address(true), ignored);
  auto connection = std::make_shared<HttpConnection>(std::move(socket), context);
  if (!context->addConnection(connection)) return;  // stopping: the socket closes with the object
  connection->setCounted();
  net::co_spawn(connection->executor(), serve(connection), net::detached);
}

}  // namespace mirel::server
