/*
 * Runs closures and timers on the application's thread by way of queued calls to this object.
 * Timers live in a map by id that scheduling and cancelling touch only on that thread: calls made
 * there act at once, calls from elsewhere are queued to it.
 */
#include "app/shell/qt_main_queue.h"

#include <QCoreApplication>
#include <QThread>

namespace mirel::app {

QtMainQueue::QtMainQueue() {
  // Queued calls run on the thread the object belongs to, so it moves to the application's even
  // when built on another.
  if (auto* app = QCoreApplication::instance()) moveToThread(app->thread());
}

QtMainQueue::~QtMainQueue() {
  for (auto& [id, timer] : timers_) delete timer;
}

bool QtMainQueue::isMainThread() const { return QThread::currentThread() == thread(); }

void QtMainQueue::post(std::function<void()> work) {
  // Queued even from the main thread: the work never runs inside post().
  QMetaObject::invokeMethod(this, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

base::MainQueue::TimerId QtMainQueue::scheduleTimer(std::chrono::milliseconds interval, bool repeats,
                                                    std::function<void()> work) {
  // Taken from an atomic counter, so the caller has its id before the timer exists.
  TimerId id = nextTimer_++;
  if (isMainThread()) {
    startTimer(id, interval, repeats, std::move(work));
  } else {
    // Creation is queued, so a cancel queued after it from any thread finds it.
    QMetaObject::invokeMethod(
        this, [this, id, interval, repeats, work = std::move(work)]() mutable {
          startTimer(id, interval, repeats, std::move(work));
        },
        Qt::QueuedConnection);
  }
  return id;
}

void QtMainQueue::cancelTimer(TimerId id) {
  if (isMainThread())
    stopTimer(id);
  else
    QMetaObject::invokeMethod(this, [this, id] { stopTimer(id); }, Qt::QueuedConnection);
}

void QtMainQueue::startTimer(TimerId id, std::chrono::milliseconds interval, bool repeats,
                             std::function<void()> work) {
  auto* timer = new QTimer(this);
  timer->setTimerType(Qt::PreciseTimer);
  timer->setSingleShot(!repeats);
  timer->setInterval(interval);
  timers_[id] = timer;
  connect(timer, &QTimer::timeout, this, [this, id, repeats, work = std::move(work)] {
    // Removed before the work runs, so work that cancels its own id finds nothing to stop.
    if (!repeats) stopTimer(id);
    work();
  });
  timer->start();
}

void QtMainQueue::stopTimer(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  it->second->stop();
  // deleteLater: the timer may be the one whose timeout is running now.
  it->second->deleteLater();
  timers_.erase(it);
}

}  // namespace mirel::app
