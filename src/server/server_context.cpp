#include "server/server_context.h"

#include <algorithm>
#include <atomic>

#include "base/logging.h"

namespace mirel::server {

bool ServerContext::addConnection(const std::shared_ptr<ClosableConnection>& connection) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
  connections_.push_back(connection);
  return true;
}

bool ServerContext::startTask(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    ++activeTasks_;
  }
  // Counts down exactly once: after the task ran, or when the runner drops
  // the task without running it.
  struct Finisher {
    ServerContext* context;
    std::atomic<bool> done{false};
    void operator()() {
      if (done.exchange(true)) return;
      std::lock_guard lock(context->mutex_);
      if (--context->activeTasks_ == 0) context->idle_.notify_all();
    }
    ~Finisher() { (*this)(); }
  };
  auto finisher = std::make_shared<Finisher>();
  finisher->context = this;
  runTask_([task = std::move(task), finisher]() mutable {
    try {
      task();
    } catch (const std::exception& e) {
      base::Logger("ServerManager").error("Completion task failed: %s", e.what());
    }
    (*finisher)();
  });
  return true;
}

void ServerContext::closeAllAndWait() {
  std::vector<std::shared_ptr<ClosableConnection>> open;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& weak : connections_) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    connections_.clear();
  }
  for (auto& c : open) c->closeNow();
  open.clear();
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return activeTasks_ == 0; });
}

}  // namespace mirel::server
