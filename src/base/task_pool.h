#pragma once
// Long work off the main thread. The shared pool has a worker per core.
//
//   TaskHandle<Transcript> h = TaskPool::shared().submit([](std::stop_token stop) {
//     for (...) { if (stop.stop_requested()) throw TaskCancelled(); ... }
//     return transcript;
//   });
//   h.then(MainQueue::shared(), [](TaskResult<Transcript> r) {
//     try { show(r.get()); } catch (const TaskCancelled&) { ... } catch (...) { ... }
//   });
//
// A task is callable as R(std::stop_token) or R(). Whatever it throws reaches
// its handle (get() rethrows), never std::terminate. cancel() requests stop:
// a task not yet started never runs and reports TaskCancelled; a running one
// sees its token and decides (throwing TaskCancelled is the usual answer).
// The result is taken once: by get(), or by the continuation given to then().
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/main_queue.h"

namespace mirel::base {

// A task stopped before it ran, or a task that gave up on its stop token.
class TaskCancelled : public std::runtime_error {
 public:
  TaskCancelled() : std::runtime_error("The task was cancelled") {}
};

// The usual check at a cancellation point.
inline void throwIfStopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw TaskCancelled();
}

// A finished task's value or exception.
template <class R>
class TaskResult {
 public:
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

  TaskResult() = default;
  static TaskResult success(Stored value) {
    TaskResult r;
    r.value_.emplace(std::move(value));
    return r;
  }
  static TaskResult failure(std::exception_ptr error) {
    TaskResult r;
    r.error_ = std::move(error);
    return r;
  }

  bool ok() const { return !error_ && value_.has_value(); }
  const std::exception_ptr& error() const { return error_; }
  bool cancelled() const {
    if (!error_) return false;
    try {
      std::rethrow_exception(error_);
    } catch (const TaskCancelled&) {
      return true;
    } catch (...) {
      return false;
    }
  }
  // The value (moved out), or the task's exception rethrown.
  R get() {
    if (error_) std::rethrow_exception(error_);
    if (!value_) throw std::logic_error("TaskResult::get() on an empty result");
    if constexpr (!std::is_void_v<R>) return std::move(*value_);
  }

 private:
  std::optional<Stored> value_;
  std::exception_ptr error_;
};

namespace detail {

// A unit of work queued on a pool. drop() finishes it as cancelled without
// running it. stopSource() is what to signal to stop it; callers request the
// stop with no lock held, since stop callbacks run inside request_stop().
class Job {
 public:
  virtual ~Job() = default;
  virtual void run() = 0;
  virtual void drop() noexcept = 0;
  virtual std::stop_source stopSource() const noexcept = 0;
};

void logContinuationFailure(const char* what) noexcept;

template <class R>
class TaskState {
 public:
  std::stop_source stop;

  void complete(TaskResult<R> result) {
    std::vector<std::function<void()>> continuations;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      result_ = std::move(result);
      done_ = true;
      continuations.swap(continuations_);
    }
    cv_.notify_all();
    for (auto& c : continuations) runContinuation(c);
  }
  bool isDone() const {
    std::lock_guard lock(mutex_);
    return done_;
  }
  void wait() const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
  }
  TaskResult<R> take() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
    if (taken_) throw std::logic_error("A task's result can be taken only once");
    taken_ = true;
    return std::move(result_);
  }
  // Runs `c` now if the task is done, else on the completing thread.
  void onDone(std::function<void()> c) {
    {
      std::lock_guard lock(mutex_);
      if (!done_) {
        continuations_.push_back(std::move(c));
        return;
      }
    }
    runContinuation(c);
  }

 private:
  static void runContinuation(std::function<void()>& c) noexcept {
    try {
      c();
    } catch (const std::exception& e) {
      logContinuationFailure(e.what());
    } catch (...) {
      logContinuationFailure("non-standard exception");
    }
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  bool taken_ = false;
  TaskResult<R> result_;
  std::vector<std::function<void()>> continuations_;
};

template <class F>
struct TaskTraits {
  static constexpr bool takesToken = std::is_invocable_v<F&, std::stop_token>;
  static_assert(takesToken || std::is_invocable_v<F&>,
                "a task is callable as R(std::stop_token) or R()");
  using Result = typename std::conditional_t<takesToken, std::invoke_result<F&, std::stop_token>,
                                             std::invoke_result<F&>>::type;
};

template <class R, class F>
class TaskJob final : public Job {
 public:
  TaskJob(F f, std::shared_ptr<TaskState<R>> state) : f_(std::move(f)), state_(std::move(state)) {}

  void run() override {
    auto token = state_->stop.get_token();
    if (token.stop_requested()) {
      state_->complete(TaskResult<R>::failure(std::make_exception_ptr(TaskCancelled())));
      return;
    }
    TaskResult<R> result;
    try {
      if constexpr (std::is_void_v<R>) {
        invoke(token);
        result = TaskResult<R>::success({});
      } else {
        result = TaskResult<R>::success(invoke(token));
      }
    } catch (...) {
      result = TaskResult<R>::failure(std::current_exception());
    }
    state_->complete(std::move(result));
  }
  void drop() noexcept override {
    state_->stop.request_stop();
    state_->complete(TaskResult<R>::failure(std::make_exception_ptr(TaskCancelled())));
  }
  std::stop_source stopSource() const noexcept override { return state_->stop; }

 private:
  decltype(auto) invoke(std::stop_token token) {
    if constexpr (TaskTraits<F>::takesToken) {
      return f_(std::move(token));
    } else {
      return f_();
    }
  }

  F f_;
  std::shared_ptr<TaskState<R>> state_;
};

}  // namespace detail

// The caller's view of one task. Copies share the task.
template <class R>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<R>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }
  void cancel() const { state_->stop.request_stop(); }
  std::stop_token stopToken() const { return state_->stop.get_token(); }
  bool isDone() const { return state_->isDone(); }
  void wait() const { state_->wait(); }
  // Blocks until done; the value, or the task's exception rethrown. Once.
  R get() const { return state_->take().get(); }
  // Blocks until done; the whole result. Once (shares the take with get()).
  TaskResult<R> result() const { return state_->take(); }

  // When the task finishes, posts `done(result)` to `queue`. Takes the result,
  // so get() is not used as well. `queue` must outlive the task.
  void then(MainQueue& queue, std::function<void(TaskResult<R>)> done) const {
    auto state = state_;
    state_->onDone([state, &queue, done = std::move(done)]() mutable {
      auto result = std::make_shared<TaskResult<R>>(state->take());
      queue.post([done = std::move(done), result] { done(std::move(*result)); });
    });
  }
  // The same, on MainQueue::shared().
  void then(std::function<void(TaskResult<R>)> done) const { then(MainQueue::shared(), std::move(done)); }

 private:
  std::shared_ptr<detail::TaskState<R>> state_;
};

class TaskPool {
 public:
  // `workers` threads (at least one).
  explicit TaskPool(std::size_t workers);
  // shutdown().
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // A worker per core (at least two). Shut down at exit.
  static TaskPool& shared();

  template <class F>
  auto submit(F&& f) -> TaskHandle<typename detail::TaskTraits<std::decay_t<F>>::Result> {
    using Fn = std::decay_t<F>;
    using R = typename detail::TaskTraits<Fn>::Result;
    auto state = std::make_shared<detail::TaskState<R>>();
    enqueue(std::make_unique<detail::TaskJob<R, Fn>>(std::forward<F>(f), state));
    return TaskHandle<R>(std::move(state));
  }

  // Requests stop on every running and queued task, finishes the queued ones
  // as TaskCancelled without running them, and joins the workers. Later
  // submissions report TaskCancelled at once. Idempotent; must not be called
  // from one of this pool's tasks.
  void shutdown();
  bool isShutdown() const;
  std::size_t workerCount() const { return workerCount_; }

  // Internal: queues a job (dropped at once after shutdown). For SerialQueue.
  void enqueue(std::unique_ptr<detail::Job> job);

 private:
  void workerLoop();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<detail::Job>> queue_;
  std::vector<detail::Job*> running_;
  bool stopping_ = false;
  std::size_t workerCount_;
  std::vector<std::thread> workers_;
  std::mutex joinMutex_;
};

}  // namespace mirel::base
