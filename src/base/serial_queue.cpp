#include "base/serial_queue.h"

#include <stdexcept>
#include <vector>

namespace mirel::base {

// Exactly one owner holds the queue while `active`: a drain job scheduled on
// (or running in) the pool, or a sync() caller. The owner runs one item and
// then hands over: to a new drain job when more is queued, else to no one.
struct SerialQueue::Core : std::enable_shared_from_this<SerialQueue::Core> {
  struct Waiter {
    bool granted = false;
    bool cancelled = false;
  };
  struct Item {
    std::unique_ptr<detail::Job> job;
    Waiter* waiter = nullptr;  // a sync() caller waiting for its turn
  };

  explicit Core(TaskPool& p) : pool(p) {}

  TaskPool& pool;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Item> items;
  bool active = false;
  bool closed = false;
  std::thread::id runningThread;
  // What stops the running closure (no stop state while idle).
  std::stop_source currentStop{std::nostopstate};

  class DrainJob final : public detail::Job {
   public:
    explicit DrainJob(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    void run() override { core_->runOne(); }
    void drop() noexcept override { core_->dropAll(); }
    std::stop_source stopSource() const noexcept override {
      std::lock_guard lock(core_->mutex);
      return core_->currentStop;
    }

   private:
    std::shared_ptr<Core> core_;
  };

  void scheduleDrain() { pool.enqueue(std::make_unique<DrainJob>(shared_from_this())); }

  // Called by the owner with the lock held; returns with it released.
  void finishTurn(std::unique_lock<std::mutex>& lock) {
    if (items.empty()) {
      active = false;
      lock.unlock();
      cv.notify_all();
      return;
    }
    lock.unlock();
    scheduleDrain();
  }

  void runOne() {
    std::unique_lock lock(mutex);
    if (items.empty()) {
      finishTurn(lock);
      return;
    }
    Item item = std::move(items.front());
    items.pop_front();
    if (item.waiter) {
      // The turn passes to the waiting sync() caller, still active.
      item.waiter->granted = true;
      lock.unlock();
      cv.notify_all();
      return;
    }
    currentStop = item.job->stopSource();
    runningThread = std::this_thread::get_id();
    lock.unlock();
    item.job->run();
    // Released before handing over: the closure's captures may do anything.
    lock.lock();
    currentStop = std::stop_source(std::nostopstate);
    runningThread = {};
    lock.unlock();
    item.job.reset();
    lock.lock();
    finishTurn(lock);
  }

  std::vector<std::unique_ptr<detail::Job>> takeAll() {
    std::vector<std::unique_ptr<detail::Job>> jobs;
    for (auto& item : items) {
      if (item.waiter) {
        item.waiter->cancelled = true;
      } else {
        jobs.push_back(std::move(item.job));
      }
    }
    items.clear();
    return jobs;
  }

  // The pool refused or dropped the drain job: it is shutting down.
  void dropAll() noexcept {
    std::vector<std::unique_ptr<detail::Job>> jobs;
    {
      std::lock_guard lock(mutex);
      jobs = takeAll();
      active = false;
    }
    cv.notify_all();
    for (auto& job : jobs) job->drop();
  }

};

SerialQueue::SerialQueue(TaskPool& pool) : core_(std::make_shared<Core>(pool)) {}

SerialQueue::~SerialQueue() {
  std::unique_lock lock(core_->mutex);
  core_->closed = true;
  auto jobs = core_->takeAll();
  auto running = core_->currentStop;
  const bool inside = core_->runningThread == std::this_thread::get_id();
  lock.unlock();
  core_->cv.notify_all();
  running.request_stop();
  for (auto& job : jobs) job->drop();
  jobs.clear();
  // From inside one of its own closures the queue cannot wait for itself; the
  // drain job keeps the core alive until it finishes.
  if (inside) return;
  lock.lock();
  core_->cv.wait(lock, [&] { return !core_->active; });
}

void SerialQueue::push(std::unique_ptr<detail::Job> job) {
  std::unique_lock lock(core_->mutex);
  if (core_->closed) {
    lock.unlock();
    job->drop();
    return;
  }
  core_->items.push_back(Core::Item{std::move(job)});
  if (core_->active) return;
  core_->active = true;
  lock.unlock();
  core_->scheduleDrain();
}

bool SerialQueue::isCurrent() const {
  std::lock_guard lock(core_->mutex);
  return core_->runningThread == std::this_thread::get_id();
}

SerialQueue::Turn::Turn(std::shared_ptr<Core> core, std::stop_source& stop) : core_(std::move(core)) {
  std::unique_lock lock(core_->mutex);
  if (core_->runningThread == std::this_thread::get_id()) {
    throw std::logic_error("SerialQueue::sync() called from inside the same queue");
  }
  if (core_->closed) throw TaskCancelled();
  if (core_->active) {
    Core::Waiter waiter;
    core_->items.push_back(Core::Item{nullptr, &waiter});
    core_->cv.wait(lock, [&] { return waiter.granted || waiter.cancelled; });
    if (waiter.cancelled) throw TaskCancelled();
  } else {
    core_->active = true;
  }
  core_->runningThread = std::this_thread::get_id();
  core_->currentStop = stop;
}

SerialQueue::Turn::~Turn() {
  std::unique_lock lock(core_->mutex);
  core_->runningThread = {};
  core_->currentStop = std::stop_source(std::nostopstate);
  core_->finishTurn(lock);
}

}  // namespace mirel::base
