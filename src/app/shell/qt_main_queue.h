#pragma once
// The main queue on the Qt event loop: closures and timers run on the thread
// that owns the QApplication.
#include <QObject>
#include <QTimer>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "base/main_queue.h"

namespace mirel::app {

class QtMainQueue final : public QObject, public base::MainQueue {
  Q_OBJECT
 public:
  QtMainQueue();
  ~QtMainQueue() override;

  void post(std::function<void()> work) override;
  TimerId scheduleTimer(std::chrono::milliseconds interval, bool repeats,
                        std::function<void()> work) override;
  void cancelTimer(TimerId id) override;
  Clock::time_point now() const override { return Clock::now(); }
  bool isMainThread() const override;

 private:
  void startTimer(TimerId id, std::chrono::milliseconds interval, bool repeats, std::function<void()> work);
  void stopTimer(TimerId id);

  std::atomic<TimerId> nextTimer_{1};
  std::unordered_map<TimerId, QTimer*> timers_;  // main thread only
};

}  // namespace mirel::app
