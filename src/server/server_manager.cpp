#include <unistd.h>

#include <utility>

#include "server/server_manager.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>

#include "base/logging.h"
#include "server/completion_executor.h"
#include "server/console.h"
#include "server/http_connection.h"
#include "server/server_context.h"

namespace mirel::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

const base::Logger& logger() {
  static const base::Logger log{"ServerManager"};
  return log;
}

constexpr int kListenBacklog = 256;

// What a connection gets when the server has no room for it.
const std::string& noRoomReply() {
  static const std::string reply = [] {
    const std::string body = R"({"error":{"message":"Too many connections","type":"server_error","code":503}})";
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 1\r\n"
           "Connection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }();
  return reply;
}

// The lowest free descriptor is the one accept returns: when it lies within
// `reserve` of the limit, fewer than `reserve` are free.
bool withinReserve(int descriptor, int reserve) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  return static_cast<rlim_t>(descriptor) + static_cast<rlim_t>(reserve) >= limit.rlim_cur;
}

}  // namespace

struct ServerManager::Impl : std::enable_shared_from_this<Impl> {
  std::string host;
  int port;
  std::shared_ptr<llm::ChatModelPool> pool;
  TaskRunner runTask;  // empty: the run's own executor
  ServerTimings timings;
  ServerLimits limits;

  mutable std::mutex mutex;  // guards the fields below
  std::mutex cleanupMutex;   // one shutdown sequence at a time
  // One event loop per io thread, each with its own epoll set: a connection
  // lives on one loop, so nothing on the request path is shared between
  // threads. Empty while idle.
  std::vector<std::unique_ptr<net::io_context>> group;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::unique_ptr<tcp::acceptor> channel;
  std::shared_ptr<ServerContext> context;
  // Outlives every task it ran: ended after the context has none left.
  std::unique_ptr<CompletionExecutor> executor;
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  std::atomic<int> boundPort{0};
  std::thread watcher;  // runs the shutdown when the listener fails by itself
  std::function<void()> onClosed;

  void start();
  void cleanup(bool quiet = false);
  net::awaitable<void> acceptLoop(tcp::acceptor& acceptor, std::vector<net::io_context::executor_type> loops,
                                  std::shared_ptr<ServerContext> context);
};

net::awaitable<void> ServerManager::Impl::acceptLoop(tcp::acceptor& acceptor,
                                                    std::vector<net::io_context::executor_type> loops,
                                                    std::shared_ptr<ServerContext> context) {
  const ServerTimings& timings = context->timings();
  const tcp protocol = acceptor.local_endpoint().protocol();
  std::size_t nextLoop = 0;
  auto backoff = timings.acceptBackoffFirst;
  std::optional<std::chrono::steady_clock::time_point> lastLogged;
  long unlogged = 0;
  for (;;) {
    error_code ec;
    tcp::socket accepted = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
    if (!ec) {
      if (withinReserve(accepted.native_handle(), context->limits().descriptorReserve)) {
        // Stop taking connections until descriptors are free again: the rest
        // of the application must still be able to open its files.
        accepted.close(ec);
        ec = net::error::no_descriptors;
      } else if (!context->makeRoom()) {
        (void)::send(accepted.native_handle(), noRoomReply().data(), noRoomReply().size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        accepted.close(ec);
        continue;
      }
    }
    if (!ec) {
      backoff = timings.acceptBackoffFirst;
      // Connections go to the loops in turn and stay on theirs for life.
      tcp::socket socket(loops[nextLoop]);
      nextLoop = (nextLoop + 1) % loops.size();
      const auto descriptor = accepted.release(ec);
      if (!ec) socket.assign(protocol, descriptor, ec);
      if (ec) {
        if (descriptor >= 0 && !socket.is_open()) ::close(descriptor);
        logger().error("Failed to accept connection: %s", ec.message());
        continue;
      }
      startConnection(std::move(socket), context);
      continue;
    }
    if (ec == net::error::operation_aborted || stopping) {
      logger().info("Server channel closed");
      co_return;
    }
    if (ec == net::error::connection_aborted || ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
        ec == net::error::no_memory) {
      // Transient: the listener stays and the open connections go on. While
      // descriptors are short every accept fails at once, so wait longer
      // each time and say so once in a while, not on every attempt.
      const auto now = std::chrono::steady_clock::now();
      if (!lastLogged || now - *lastLogged >= timings.acceptLogInterval) {
        if (unlogged > 0) {
          logger().error("Failed to accept connection: %s (%ld more failures since the last report)", ec.message(),
                         unlogged);
        } else {
          logger().error("Failed to accept connection: %s", ec.message());
        }
        lastLogged = now;
        unlogged = 0;
      } else {
        ++unlogged;
      }
      net::steady_timer pause(acceptor.get_executor(), backoff);
      co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
      backoff = std::min(backoff * 2, timings.acceptBackoffMax);
      continue;
    }
    logger().error("Server channel error: %s", ec.message());
    running = false;
    // The shutdown joins the io threads, so it cannot run on one of them.
    std::lock_guard lock(mutex);
    if (!watcher.joinable()) {
      watcher = std::thread([self = shared_from_this()] {
        self->cleanup();
        std::function<void()> told;
        {
          std::lock_guard l(self->mutex);
          told = self->onClosed;
        }
        if (told) told();
      });
    }
    co_return;
  }
}

void ServerManager::Impl::start() {
  std::unique_lock lock(mutex);
  if (!group.empty()) {
    logger().error("Server already started");
    consoleLine("[ServerManager] Server already started");
    throw ServerError::alreadyRunning();
  }
  logger().info("Starting embedded LLM server on %s:%ld", host, port);
  consoleLine("[ServerManager] Starting embedded LLM server on " + host + ":" + std::to_string(port));

  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<net::io_context::executor_type> loops;
  for (unsigned i = 0; i < cores; ++i) {
    group.push_back(std::make_unique<net::io_context>(1));
    work.push_back(net::make_work_guard(*group.back()));
    loops.push_back(group.back()->get_executor());
  }
  for (unsigned i = 0; i < cores; ++i) {
    threads.emplace_back([ioc = group[i].get()] {
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (const std::exception& e) {
          logger().error("Channel error: %s", e.what());
        }
      }
    });
  }
  TaskRunner runner = runTask;
  if (!runner) {
    executor = std::make_unique<CompletionExecutor>(limits.maxCompletions);
    runner = [run = executor.get()](std::function<void()> task) { return run->trySubmit(std::move(task)); };
  }
  context = std::make_shared<ServerContext>(pool, std::move(runner), timings, limits);
  stopping = false;

  consoleLine("[ServerManager] Attempting to bind to " + host + ":" + std::to_string(port) + "...");
  std::string failure;
  try {
    // A loop makes its epoll set on its first socket; make them all now, while
    // descriptors are to be had, not when a connection arrives.
    for (auto& loop : group) tcp::socket warmUp(*loop);
    tcp::endpoint endpoint(net::ip::make_address(host), static_cast<unsigned short>(port));
    auto acceptor = std::make_unique<tcp::acceptor>(*group.front());
    acceptor->open(endpoint.protocol());
    acceptor->set_option(net::socket_base::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen(kListenBacklog);
    boundPort = acceptor->local_endpoint().port();
    channel = std::move(acceptor);
  } catch (const boost::system::system_error& e) {
    failure = e.code().message();
  }
  if (port < 0 || port > 65535) failure = "Invalid port " + std::to_string(port);

  if (!failure.empty()) {
    channel.reset();
    logger().error("Failed to bind server: %s", failure);
    consoleLine("[ServerManager] Failed to bind server: " + failure);
    lock.unlock();
    cleanup();
    throw ServerError::bindFailed(failure);
  }

  running = true;
  // With port 0 the system chose one; say which.
  logger().info("Server successfully bound to %s:%ld", host, boundPort.load());
  consoleLine("[ServerManager] Server successfully bound to " + host + ":" + std::to_string(boundPort.load()));
  net::co_spawn(*group.front(), acceptLoop(*channel, std::move(loops), context), net::detached);
}

void ServerManager::Impl::cleanup(bool quiet) {
  std::lock_guard single(cleanupMutex);
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> ioThreads;
  std::shared_ptr<ServerContext> ctx;
  {
    std::lock_guard lock(mutex);
    stopping = true;
    running = false;
    acceptor = std::move(channel);
    loops = std::move(group);
    group.clear();
    ioThreads = std::move(threads);
    ctx = std::move(context);
    threads.clear();
  }

  if (acceptor && !loops.empty()) {
    // The acceptor belongs to its loop; close it there.
    std::promise<error_code> closed;
    net::post(*loops.front(), [&] {
      error_code ec;
      acceptor->close(ec);
      closed.set_value(ec);
    });
    error_code ec = closed.get_future().get();
    if (ec) {
      logger().error("Error closing channel: %s", ec.message());
    } else if (!quiet) {
      logger().debug("Channel closed successfully");
    }
  }

  if (!loops.empty()) {
    if (ctx) ctx->closeAllAndWait();
    {
      std::lock_guard lock(mutex);
      work.clear();
    }
    for (auto& loop : loops) loop->stop();
    for (auto& t : ioThreads) {
      if (t.joinable()) t.join();
    }
    acceptor.reset();
    loops.clear();
    std::unique_ptr<CompletionExecutor> ended;
    {
      std::lock_guard lock(mutex);
      ended = std::move(executor);
    }
    ended.reset();
    boundPort = 0;
    if (!quiet) logger().debug("Event loop group shutdown successfully");
  }
  // Nothing of this run is left unwritten once stop returns.
  flushConsole();
  if (!quiet) logger().info("Server shutdown complete");
}

ServerManager::ServerManager(std::string host, int port, std::shared_ptr<llm::ChatModelPool> pool, TaskRunner runTask)
    : impl_(std::make_shared<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
  impl_->pool = std::move(pool);
  impl_->runTask = std::move(runTask);
}

ServerManager::~ServerManager() {
  impl_->cleanup(true);
  std::thread watcher;
  {
    std::lock_guard lock(impl_->mutex);
    watcher = std::move(impl_->watcher);
  }
  if (watcher.joinable()) watcher.join();
}

void ServerManager::startInBackground() {
  // A watcher left over from a listener that failed by itself has finished
  // (or is finishing) its shutdown.
  std::thread watcher;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->group.empty()) watcher = std::move(impl_->watcher);
  }
  if (watcher.joinable()) watcher.join();
  impl_->start();
}

void ServerManager::stop() {
  logger().info("Stopping embedded LLM server");
  impl_->cleanup();
}

bool ServerManager::isRunning() const { return impl_->running; }

void ServerManager::setOnClosed(std::function<void()> onClosed) {
  std::lock_guard lock(impl_->mutex);
  impl_->onClosed = std::move(onClosed);
}

void ServerManager::setTimings(const ServerTimings& timings) {
  std::lock_guard lock(impl_->mutex);
  impl_->timings = timings;
}

void ServerManager::setLimits(const ServerLimits& limits) {
  std::lock_guard lock(impl_->mutex);
  impl_->limits = limits;
}
const std::string& ServerManager::host() const { return impl_->host; }
int ServerManager::port() const { return impl_->port; }
int ServerManager::boundPort() const { return impl_->boundPort; }

}  // namespace mirel::server
