#pragma once
// The main thread's queue. Code below app/ never touches Qt: it posts
// closures and schedules timers here. The application installs a Qt-backed
// queue at start; tests and headless tools install a ManualMainQueue.
//
//   MainQueue::setShared(std::make_shared<ManualMainQueue>());
//   MainQueue::shared().post([] { ... runs on the main thread ... });
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace mirel::base {

class MainQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // Identifies a scheduled timer; kNoTimer is never returned by scheduleTimer.
  using TimerId = std::uint64_t;
  static constexpr TimerId kNoTimer = 0;

  virtual ~MainQueue() = default;

  // Runs `work` later on the main thread, in posting order. Any thread.
  virtual void post(std::function<void()> work) = 0;
  // Calls `work` on the main thread after `interval`, then every `interval`
  // when `repeats`. Any thread.
  virtual TimerId scheduleTimer(std::chrono::milliseconds interval, bool repeats,
                                std::function<void()> work) = 0;
  // Stops a timer; works inside the timer's own callback. Unknown ids and
  // timers that already fired once (not repeating) are ignored. Any thread.
  virtual void cancelTimer(TimerId id) = 0;
  virtual Clock::time_point now() const = 0;
  virtual bool isMainThread() const = 0;

  // The installed queue. Throws std::logic_error when none was installed:
  // posting into nowhere would lose work silently.
  static MainQueue& shared();
  // The installed queue, or null.
  static std::shared_ptr<MainQueue> sharedPointer();
  // Installs the process-wide queue (at start, or in a test fixture); null
  // uninstalls. A reference from shared() stays valid while a sharedPointer()
  // copy of it is held.
  static void setShared(std::shared_ptr<MainQueue> queue);
};

}  // namespace mirel::base
