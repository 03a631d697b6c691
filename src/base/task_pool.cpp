/*
 * Worker threads take jobs from one queue in submission order and run them with no lock held. The
 * same mutex guards the queue, the list of running jobs and the stop flag. Shutdown sets the flag,
 * signals and drops jobs after unlocking, then joins the threads.
 */
#include "base/task_pool.h"

#include <algorithm>

#include "base/logging.h"

namespace mirel::base {

namespace detail {

void logContinuationFailure(const char* what) noexcept {
  try {
    Logger("TaskPool").error("A task continuation threw: %s", what);
  } catch (...) {
  }
}

}  // namespace detail

TaskPool::TaskPool(std::size_t workers) : workerCount_(std::max<std::size_t>(workers, 1)) {
  workers_.reserve(workerCount_);
  for (std::size_t i = 0; i < workerCount_; ++i) workers_.emplace_back([this] { workerLoop(); });
}

TaskPool::~TaskPool() { shutdown(); }

TaskPool& TaskPool::shared() {
  // hardware_concurrency() may return 0 when the count is unknown; the pool then gets 2 workers.
  static TaskPool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

void TaskPool::enqueue(std::unique_ptr<detail::Job> job) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(job));
      cv_.notify_one();
      return;
    }
  }
  // Dropped after unlocking, because completing a job runs its continuations, and one that submits
  // here would deadlock on mutex_.
  job->drop();
}

void TaskPool::shutdown() {
  std::deque<std::unique_ptr<detail::Job>> dropped;
  std::vector<std::stop_source> stops;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    // These raw pointers are still alive, since a worker unlists its job under mutex_ before
    // destroying it.
    for (auto* job : running_) stops.push_back(job->stopSource());
  }
  cv_.notify_all();
  // No lock held: stop callbacks, dropped handles and their continuations
  // may call back into the pool.
  for (auto& stop : stops) stop.request_stop();
  for (auto& job : dropped) job->drop();
  dropped.clear();
  // Concurrent shutdowns join one at a time; the later one finds no joinable threads.
  std::lock_guard join(joinMutex_);
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
}

bool TaskPool::isShutdown() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void TaskPool::workerLoop() {
  for (;;) {
    std::unique_ptr<detail::Job> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      running_.push_back(job.get());
    }
    job->run();
    {
      std::lock_guard lock(mutex_);
      std::erase(running_, job.get());
    }
    // Destroyed outside the lock: the task's captures may do anything.
    job.reset();
  }
}

}  // namespace mirel::base
