/*
 * A single thread runs posted closures in order and fires timers when they fall due. Posted work
 * goes first, so a due timer waits until the posted queue is empty. Closures run with the mutex
 * released, which lets them post, schedule or cancel from inside. Destruction lets the current
 * closure finish and leaves the remaining ones unrun.
 */
#include "base/thread_main_queue.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/logging.h"

namespace mirel::base {

namespace {

// An exception leaving the thread's function would end the process, so it is logged here and the
// loop goes on.
void runLogged(const std::function<void()>& work) {
  try {
    if (work) work();
  } catch (const std::exception& e) {
    Logger("MainQueue").error("A main-queue closure threw: %s", e.what());
  } catch (...) {
    Logger("MainQueue").error("A main-queue closure threw a non-standard exception");
  }
}

}  // namespace

ThreadMainQueue::ThreadMainQueue() : thread_([this] { loop(); }) {}

ThreadMainQueue::~ThreadMainQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void ThreadMainQueue::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
  }
  cv_.notify_one();
}

MainQueue::TimerId ThreadMainQueue::scheduleTimer(std::chrono::milliseconds interval, bool repeats,
                                                  std::function<void()> work) {
  interval = std::max(interval, std::chrono::milliseconds(0));
  Clock::duration period = interval;
  // A zero period would leave the timer due forever and spin the loop; the first firing is still
  // immediate.
  if (repeats && period == Clock::duration::zero()) period = std::chrono::milliseconds(1);
  TimerId id;
  {
    std::lock_guard lock(mutex_);
    id = ++lastTimer_;
    timers_.emplace(id, Timer{Clock::now() + interval, period, repeats,
                              std::make_shared<std::function<void()>>(std::move(work))});
  }
  // The loop may be sleeping toward a later deadline and must pick the earliest again.
  cv_.notify_one();
  return id;
}

void ThreadMainQueue::cancelTimer(TimerId id) {
  // Declared before the lock so that the closure's captures are destroyed after the mutex is
  // released.
  std::shared_ptr<std::function<void()>> work;
  std::lock_guard lock(mutex_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  work = std::move(it->second.work);
  timers_.erase(it);
}

bool ThreadMainQueue::isMainThread() const { return std::this_thread::get_id() == thread_.get_id(); }

void ThreadMainQueue::loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!posted_.empty()) {
      auto work = std::move(posted_.front());
      posted_.pop_front();
      lock.unlock();
      runLogged(work);
      work = nullptr;
      lock.lock();
      continue;
    }
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (next == timers_.end() || it->second.due < next->second.due) next = it;
    }
    if (next == timers_.end()) {
      cv_.wait(lock);
      continue;
    }
    const auto now = Clock::now();
    if (next->second.due > now) {
      cv_.wait_until(lock, next->second.due);
      continue;
    }
    std::shared_ptr<std::function<void()>> work;
    // With a 100 ms period, a tick due at 1000 but handled at 1350 becomes due at 1350, not 1100:
    // one immediate catch-up, then 1450.
    if (next->second.repeats) {
      // A loop that fell behind skips the missed ticks rather than bursting.
      next->second.due = std::max(next->second.due + next->second.interval, now);
      // Sharing ownership keeps the closure alive if it cancels its own timer while running.
      work = next->second.work;
    } else {
      work = std::move(next->second.work);
      timers_.erase(next);
    }
    lock.unlock();
    runLogged(*work);
    work.reset();
    lock.lock();
  }
}

}  // namespace mirel::base
