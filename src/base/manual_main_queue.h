#pragma once
// A main queue that runs only when told to, with injected time: for tests and
// headless use. Nothing happens on its own:
//
//   ManualMainQueue q;
//   q.scheduleTimer(100ms, true, tick);
//   q.advance(250ms);   // tick at +100 and +200 ms (now() moves with each)
//   q.runPending();     // posted closures, including ones posted meanwhile
//
// post/scheduleTimer/cancelTimer are safe from any thread. The main thread is
// the one that created the queue, and after that the last one to call
// runPending() or advance(). An exception from a closure or timer propagates
// out of runPending()/advance(); the rest stays queued.
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/main_queue.h"

namespace mirel::base {

class ManualMainQueue : public MainQueue {
 public:
  // Time starts at `start` (the clock's epoch by default).
  explicit ManualMainQueue(Clock::time_point start = Clock::time_point{});
  ~ManualMainQueue() override;

  void post(std::function<void()> work) override;
  TimerId scheduleTimer(std::chrono::milliseconds interval, bool repeats,
                        std::function<void()> work) override;
  void cancelTimer(TimerId id) override;
  Clock::time_point now() const override;
  bool isMainThread() const override;

  // Runs posted closures in order until none is left (closures posted while
  // running included). Returns how many ran.
  std::size_t runPending();
  // Moves time forward by `by`, firing every timer that falls due on the way,
  // in time order (ties in scheduling order), with now() at each timer's due
  // time. A repeating timer is re-armed by its interval before its callback
  // runs. advance(0ms) fires what is due now. Returns how many fired.
  std::size_t advance(Clock::duration by);

  std::size_t pendingCount() const;
  std::size_t timerCount() const;

 private:
  struct Timer {
    Clock::time_point due;
    Clock::duration interval;
    bool repeats;
    std::shared_ptr<std::function<void()>> work;
  };

  void becomeMainThread();

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
  std::map<TimerId, Timer> timers_;
  TimerId lastTimer_ = kNoTimer;
  Clock::time_point now_;
  std::thread::id mainThread_;
};

}  // namespace mirel::base
