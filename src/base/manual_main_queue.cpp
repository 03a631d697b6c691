/*
 * Holds posted closures in a deque and timers in a map by id, and runs them only on the thread
 * that calls runPending() or advance(). One mutex guards all the state. Both loops take one piece
 * of work under it, release it and then call, so a callback may post, schedule or cancel without
 * deadlock. The loops are independent: advance() runs no posted closures, and runPending() leaves
 * the time alone.
 */
#include "base/manual_main_queue.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace mirel::base {

ManualMainQueue::ManualMainQueue(Clock::time_point start)
    : now_(start), mainThread_(std::this_thread::get_id()) {}

ManualMainQueue::~ManualMainQueue() = default;

void ManualMainQueue::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(work));
}

MainQueue::TimerId ManualMainQueue::scheduleTimer(std::chrono::milliseconds interval, bool repeats,
                                                  std::function<void()> work) {
  interval = std::max(interval, std::chrono::milliseconds(0));
  // A zero-interval repeating timer would fire forever within one advance().
  Clock::duration period = interval;
  if (repeats && period == Clock::duration::zero()) period = std::chrono::milliseconds(1);
  std::lock_guard lock(mutex_);
  // Counting up from kNoTimer makes the first id 1, so 0 is not handed out.
  const TimerId id = ++lastTimer_;
  // The first due time uses the interval before the 1 ms adjustment: a repeating 0 ms timer is due
  // at once, then every 1 ms.
  timers_.emplace(id, Timer{now_ + interval, period, repeats,
                            std::make_shared<std::function<void()>>(std::move(work))});
  return id;
}

void ManualMainQueue::cancelTimer(TimerId id) {
  std::shared_ptr<std::function<void()>> work;
  {
    std::lock_guard lock(mutex_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    // When a repeating timer cancels itself, advance() still holds a second pointer, so the
    // running callable survives this.
    work = std::move(it->second.work);
    timers_.erase(it);
  }
  // The callback's captures are released outside the lock.
}

MainQueue::Clock::time_point ManualMainQueue::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool ManualMainQueue::isMainThread() const {
  std::lock_guard lock(mutex_);
  return mainThread_ == std::this_thread::get_id();
}

void ManualMainQueue::becomeMainThread() {
  std::lock_guard lock(mutex_);
  mainThread_ = std::this_thread::get_id();
}

std::size_t ManualMainQueue::runPending() {
  becomeMainThread();
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return ran;
      // Taken off the queue before it runs, so a closure that throws is not run again.
      work = std::move(posted_.front());
      posted_.pop_front();
    }
    ++ran;
    if (work) work();
  }
}

std::size_t ManualMainQueue::advance(Clock::duration by) {
  becomeMainThread();
  std::size_t fired = 0;
  Clock::time_point target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + std::max(by, Clock::duration::zero());
  }
  for (;;) {
    std::shared_ptr<std::function<void()>> work;
    {
      std::lock_guard lock(mutex_);
      // Earliest due timer; std::map order breaks ties by id, i.e. scheduling order.
      auto next = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.due <= target && (next == timers_.end() || it->second.due < next->second.due)) {
          next = it;
        }
      }
      if (next == timers_.end()) {
        now_ = target;
        return fired;
      }
      now_ = std::max(now_, next->second.due);
      if (next->second.repeats) {
        // Counted from the old due time, so repeats do not drift: after advance(250ms) a 100 ms
        // timer is next due at +300 ms.
        next->second.due += next->second.interval;
        work = next->second.work;
      } else {
        work = std::move(next->second.work);
        timers_.erase(next);
      }
    }
    ++fired;
    if (*work) (*work)();
  }
}

std::size_t ManualMainQueue::pendingCount() const {
  std::lock_guard lock(mutex_);
  return posted_.size();
}

std::size_t ManualMainQueue::timerCount() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

}  // namespace mirel::base
