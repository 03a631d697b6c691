/*
 * Does the bookkeeping that admits connections, body bytes and tasks, and winds them down at a
 * stop. One mutex covers the stop flag, the task count and the connection list; the open and byte
 * counters are atomics outside it. Connections are held weakly, so the list keeps none alive.
 * Nothing clears the stop flag once set, so a context serves one run.
 */
#include "server/server_context.h"

#include <algorithm>
#include <atomic>

#include "base/logging.h"

namespace mirel::server {

bool ServerContext::addConnection(const std::shared_ptr<ClosableConnection>& connection) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  // Expired entries go once they are as many as the live ones, not on every
  // accept: the scan would cost each connection its length.
  if (connections_.size() >= 2 * open_.load(std::memory_order_relaxed) + 16) {
    // With 10 open connections the scan waits until 36 entries are listed.
    std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
  }
  connections_.push_back(connection);
  open_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void ServerContext::connectionEnded() { open_.fetch_sub(1, std::memory_order_relaxed); }

bool ServerContext::makeRoom() {
  if (open_.load(std::memory_order_relaxed) < limits_.maxConnections) return true;
  std::shared_ptr<ClosableConnection> oldest;
  std::int64_t oldestSince = 0;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : connections_) {
      auto c = weak.lock();
      if (!c) continue;
      const std::int64_t since = c->waitingSince();
      // Zero means busy, so values 50, 0 and 30 pick 30, the earliest.
      if (since != 0 && (!oldest || since < oldestSince)) {
        oldest = std::move(c);
        oldestSince = since;
      }
    }
  }
  if (!oldest) return false;
  oldest->closeNow();
  return true;
}

bool ServerContext::reserveBytes(std::size_t bytes) {
  std::size_t held = buffered_.load(std::memory_order_relaxed);
  do {
    // Subtracting from the cap cannot wrap after the first test, whereas held + bytes might. With
    // a cap of 100 and 70 held, 40 more are refused because 70 exceeds 60.
    if (bytes > limits_.maxBufferedBytes || held > limits_.maxBufferedBytes - bytes) return false;
  } while (!buffered_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void ServerContext::releaseBytes(std::size_t bytes) { buffered_.fetch_sub(bytes, std::memory_order_relaxed); }

ServerContext::TaskStart ServerContext::startTask(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // Flag and count share one lock: a task is either refused or already counted when
    // closeAllAndWait starts to wait.
    if (stopping_) return TaskStart::stopping;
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
  // Shared by every copy of the wrapped task, so the destructor runs only when the last copy is
  // gone.
  auto finisher = std::make_shared<Finisher>();
  finisher->context = this;
  const bool taken = runTask_([task = std::move(task), finisher]() mutable {
    try {
      task();
    } catch (const std::exception& e) {
      base::Logger("ServerManager").error("Completion task failed: %s", e.what());
    }
    (*finisher)();
  });
  if (!taken) {
    (*finisher)();
    return TaskStart::busy;
  }
  return TaskStart::started;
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
  // Closed without the mutex, which finishing tasks need for their countdown.
  for (auto& c : open) c->closeNow();
  open.clear();
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return activeTasks_ == 0; });
}

}  // namespace mirel::server
