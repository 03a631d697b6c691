#pragma once
// What one server run shares between its listener, its connections and the
// completion tasks they start: the model pool, the task runner, the open
// connections (so stop can end them) and the count of running tasks (so stop
// can wait until none still uses a connection).
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "llm/chat_model_pool.h"
#include "server/server_timings.h"

namespace mirel::server {

class ClosableConnection {
 public:
  virtual ~ClosableConnection() = default;
  // Ends the connection from any thread; its running completion sees a stop.
  virtual void closeNow() = 0;
};

class ServerContext {
 public:
  using TaskRunner = std::function<void(std::function<void()>)>;

  ServerContext(std::shared_ptr<llm::ChatModelPool> pool, TaskRunner runTask, ServerTimings timings = {})
      : pool_(std::move(pool)), runTask_(std::move(runTask)), timings_(timings) {}

  llm::ChatModelPool& pool() const { return *pool_; }
  const ServerTimings& timings() const { return timings_; }

  // False once the server is stopping: the caller closes the connection.
  bool addConnection(const std::shared_ptr<ClosableConnection>& connection);

  // Runs `task` on the task runner unless the server is stopping.
  bool startTask(std::function<void()> task);

  // Refuses new connections and tasks, closes every open connection and
  // waits until no task runs.
  void closeAllAndWait();

 private:
  std::shared_ptr<llm::ChatModelPool> pool_;
  TaskRunner runTask_;
  const ServerTimings timings_;
  std::mutex mutex_;
  std::condition_variable idle_;
  bool stopping_ = false;
  int activeTasks_ = 0;
  std::vector<std::weak_ptr<ClosableConnection>> connections_;
};

}  // namespace mirel::server
