#pragma once
// A main queue on a thread of its own with the real monotonic clock, for
// headless programs that have no Qt event loop. Closures and timers run on
// that thread one at a time; an exception from one is logged (category
// "MainQueue") and the loop goes on. Destruction stops the thread after the
// closure in progress; what is still queued is discarded. Not to be destroyed
// from one of its own closures (it joins its thread).
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/main_queue.h"

namespace mirel::base {

class ThreadMainQueue : public MainQueue {
 public:
  ThreadMainQueue();
  ~ThreadMainQueue() override;
  ThreadMainQueue(const ThreadMainQueue&) = delete;
  ThreadMainQueue& operator=(const ThreadMainQueue&) = delete;

  void post(std::function<void()> work) override;
  TimerId scheduleTimer(std::chrono::milliseconds interval, bool repeats,
                        std::function<void()> work) override;
  void cancelTimer(TimerId id) override;
  Clock::time_point now() const override { return Clock::now(); }
  bool isMainThread() const override;

 private:
  struct Timer {
    Clock::time_point due;
    Clock::duration interval;
    bool repeats;
    std::shared_ptr<std::function<void()>> work;
  };

  void loop();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> posted_;
  std::map<TimerId, Timer> timers_;
  TimerId lastTimer_ = kNoTimer;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace mirel::base
