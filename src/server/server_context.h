#pragma once
// What one server run shares between its listener, its connections and the
// completion tasks they start: the model pool, the task runner, the open
// connections (so stop can end them, and a full server can make room), the
// bytes of request bodies held across connections, and the count of running
// tasks (so stop can wait until none still uses a connection).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "llm/chat_model_pool.h"
#include "server/server_limits.h"
#include "server/server_timings.h"

namespace mirel::server {

class ClosableConnection {
 public:
  virtual ~ClosableConnection() = default;
  // Ends the connection from any thread; its running completion sees a stop.
  virtual void closeNow() = 0;
  // Since when it has waited for a request or the rest of one (steady clock
  // ticks); 0 while it produces a response or is already closing. Any thread.
  virtual std::int64_t waitingSince() const = 0;
};

class ServerContext {
 public:
  // Runs the task later on a thread of its own choosing; false when it takes
  // no more tasks for now.
  using TaskRunner = std::function<bool(std::function<void()>)>;

  ServerContext(std::shared_ptr<llm::ChatModelPool> pool, TaskRunner runTask, ServerTimings timings = {},
                ServerLimits limits = {})
      : pool_(std::move(pool)), runTask_(std::move(runTask)), timings_(timings), limits_(limits) {}

  llm::ChatModelPool& pool() const { return *pool_; }
  const ServerTimings& timings() const { return timings_; }
  const ServerLimits& limits() const { return limits_; }

  // False once the server is stopping: the caller closes the connection.
  // Every added connection calls connectionEnded() once when it goes.
  bool addConnection(const std::shared_ptr<ClosableConnection>& connection);
  void connectionEnded();
  std::size_t openConnections() const { return open_.load(std::memory_order_relaxed); }

  // Before a new connection is taken: true when it may be, after closing the
  // connection that has waited longest when the cap is reached; false when
  // every open connection is busy.
  bool makeRoom();

  // Bytes of a request body about to be held; false when the total would
  // pass the cap (nothing is then reserved).
  bool reserveBytes(std::size_t bytes);
  void releaseBytes(std::size_t bytes);
  std::size_t bufferedBytes() const { return buffered_.load(std::memory_order_relaxed); }

  enum class TaskStart { started, busy, stopping };
  // Runs `task` on the task runner unless the server is stopping or the
  // runner is full.
  TaskStart startTask(std::function<void()> task);

  // Refuses new connections and tasks, closes every open connection and
  // waits until no task runs.
  void closeAllAndWait();

 private:
  std::shared_ptr<llm::ChatModelPool> pool_;
  TaskRunner runTask_;
  const ServerTimings timings_;
  const ServerLimits limits_;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> buffered_{0};
  std::mutex mutex_;
  std::condition_variable idle_;
  bool stopping_ = false;
  int activeTasks_ = 0;
  std::vector<std::weak_ptr<ClosableConnection>> connections_;
};

}  // namespace mirel::server
