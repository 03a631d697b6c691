/*
 * Keeps the process-wide queue in one shared_ptr slot guarded by one mutex; setShared() swaps the
 * slot, and shared() reads it through sharedPointer().
 */
#include "base/main_queue.h"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace mirel::base {

namespace {

// Function-local statics are built on first use, so a call from another file's static initialiser
// finds them ready.
std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<MainQueue>& sharedSlot() {
  static std::shared_ptr<MainQueue> queue;
  return queue;
}

}  // namespace

MainQueue& MainQueue::shared() {
  auto queue = sharedPointer();
  if (!queue) throw std::logic_error("MainQueue::shared() called before MainQueue::setShared()");
  return *queue;
}

std::shared_ptr<MainQueue> MainQueue::sharedPointer() {
  std::lock_guard lock(sharedMutex());
  return sharedSlot();
}

void MainQueue::setShared(std::shared_ptr<MainQueue> queue) {
  std::shared_ptr<MainQueue> old;
  {
    std::lock_guard lock(sharedMutex());
    old = std::exchange(sharedSlot(), std::move(queue));
  }
  // `old` is destroyed outside the lock: its destructor may post or log.
}

}  // namespace mirel::base
