#pragma once
// One closure at a time, in submission order, on a TaskPool: the way a
// service serialises its mutable state without owning a thread.
//
//   SerialQueue queue;                        // on TaskPool::shared()
//   auto h = queue.async([this] { return load(); });
//   int n = queue.sync([this] { return count_; });   // blocks the caller
//
// Never two closures of one queue at once, and each starts after the previous
// one finished (memory effects included). async() returns a TaskHandle like
// TaskPool::submit. sync() waits for its turn and then runs the closure on the
// calling thread, so it holds no pool worker while waiting; calling sync()
// from inside the same queue throws std::logic_error (it would deadlock).
// Destroying the queue cancels what has not started (TaskCancelled), requests
// stop on the running closure and waits for it to finish.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/task_pool.h"

namespace mirel::base {

class SerialQueue {
 public:
  explicit SerialQueue(TaskPool& pool = TaskPool::shared());
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  template <class F>
  auto async(F&& f) -> TaskHandle<typename detail::TaskTraits<std::decay_t<F>>::Result> {
    using Fn = std::decay_t<F>;
    using R = typename detail::TaskTraits<Fn>::Result;
    auto state = std::make_shared<detail::TaskState<R>>();
    push(std::make_unique<detail::TaskJob<R, Fn>>(std::forward<F>(f), state));
    return TaskHandle<R>(std::move(state));
  }

  // Runs `f` on this thread once everything queued before it has finished;
  // its value, or its exception rethrown. TaskCancelled when the queue is
  // being destroyed, or its pool shut down while this call waited.
  template <class F>
  auto sync(F&& f) -> typename detail::TaskTraits<std::decay_t<F>>::Result {
    using Fn = std::decay_t<F>;
    using R = typename detail::TaskTraits<Fn>::Result;
    std::stop_source stop;
    Turn turn(core_, stop);
    if constexpr (detail::TaskTraits<Fn>::takesToken) {
      return static_cast<R>(f(stop.get_token()));
    } else {
      return static_cast<R>(f());
    }
  }

  // True while the calling thread runs one of this queue's closures.
  bool isCurrent() const;

  struct Core;

 private:
  // Holds the queue for a sync() caller: waits for the turn on construction,
  // passes the queue on when destroyed.
  class Turn {
   public:
    Turn(std::shared_ptr<Core> core, std::stop_source& stop);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    std::shared_ptr<Core> core_;
  };

  void push(std::unique_ptr<detail::Job> job);

  std::shared_ptr<Core> core_;
};

}  // namespace mirel::base
