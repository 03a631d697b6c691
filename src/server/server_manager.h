#pragma once
// The embedded HTTP/1.1 server: an event loop (io_context) per core, each on
// its own thread, one listening socket on host:port, a coroutine session per
// connection, handed to the loops in turn and kept on its loop for life.
// startInBackground() and stop() block; call them off the main thread.
//
//   ServerManager server("127.0.0.1", common::llmServerPort(), pool);
//   server.startInBackground();   // throws ServerError
//   ...
//   server.stop();                // never throws
#include <functional>
#include <memory>
#include <string>

#include "llm/chat_model_pool.h"
#include "server/server_error.h"
#include "server/server_limits.h"
#include "server/server_timings.h"

namespace mirel::server {

class ServerManager {
 public:
  // Runs one completion request, or returns false when it takes no more for
  // now (answered 503). The default is the server's own CompletionExecutor,
  // never the pool that saves recordings.
  using TaskRunner = std::function<bool(std::function<void()>)>;

  ServerManager(std::string host, int port, std::shared_ptr<llm::ChatModelPool> pool, TaskRunner runTask = {});
  ~ServerManager();
  ServerManager(const ServerManager&) = delete;
  ServerManager& operator=(const ServerManager&) = delete;

  // Returns once the listening socket is bound. Throws ServerError
  // alreadyRunning or bindFailed.
  void startInBackground();

  // Closes the listening socket and every open connection, waits until no
  // completion task still uses one, then ends the io threads. Safe to call
  // at any time, also twice.
  void stop();

  bool isRunning() const;

  // Take effect at the next start.
  void setTimings(const ServerTimings& timings);
  void setLimits(const ServerLimits& limits);

  // Called (on a thread of the server's own) once the server has shut itself
  // down because its listening channel failed; not for stop().
  void setOnClosed(std::function<void()> onClosed);

  const std::string& host() const;
  int port() const;
  // The port actually bound (useful with port 0); 0 while not running.
  int boundPort() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace mirel::server
