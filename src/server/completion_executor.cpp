/*
 * Runs each admitted task on a kept thread and refuses tasks beyond the capacity. trySubmit queues
 * under the mutex, then starts a thread or wakes one; workers take tasks from the front until the
 * destructor sets stopping_ and the queue is empty.
 */
#include "server/completion_executor.h"

#include <algorithm>

#include "base/logging.h"

namespace mirel::server {

CompletionExecutor::CompletionExecutor(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

CompletionExecutor::~CompletionExecutor() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Joined outside the lock, because workers need the mutex to finish.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

bool CompletionExecutor::trySubmit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (stopping_ || admitted_ >= capacity_) return false;
  ++admitted_;
  queue_.push_back(std::move(task));
  // Every admitted task has a thread: none waits behind a stalled one.
  if (idle_ < queue_.size()) {
    // A woken thread counts as idle until it gets the lock: with one idle and two tasks queued, 1
    // < 2 starts another.
    threads_.emplace_back([this] { workerLoop(); });
  } else {
    wake_.notify_one();
  }
  return true;
}

std::size_t CompletionExecutor::threadCount() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void CompletionExecutor::workerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping with nothing left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      base::Logger("ServerManager").error("Completion task failed: %s", e.what());
    }
    task = nullptr;  // its captures go before the slot is given back
    lock.lock();
    --admitted_;
  }
}

}  // namespace mirel::server
