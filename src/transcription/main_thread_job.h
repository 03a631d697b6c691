#pragma once
// A coroutine that lives on the main thread and waits for pool work without
// blocking it: `co_await job.onPool(work)` runs `work` on the TaskPool and
// resumes the coroutine through the MainQueue with its value (or rethrows
// what it threw).
//
//   MainThreadJob run(...) {
//     auto samples = co_await onPool(pool, queue, owner, [](std::stop_token) { return load(); });
//     ... back on the main thread ...
//   }
//
// Fire and forget: the frame frees itself at the end. When `owner` has
// expired by the time the work finishes, or the queue drops the resumption,
// the frame is destroyed instead of resumed, so a job never touches an owner
// that is gone.
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

#include "base/logging.h"
#include "base/main_queue.h"
#include "base/task_pool.h"

namespace mirel::transcription {

struct MainThreadJob {
  struct promise_type {
    MainThreadJob get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept {
      try {
        std::rethrow_exception(std::current_exception());
      } catch (const std::exception& e) {
        base::Logger("MainThreadJob").fault("A main-thread job ended with an exception: %s", e.what());
      } catch (...) {
        base::Logger("MainThreadJob").fault("A main-thread job ended with an unknown exception");
      }
    }
  };
};

namespace detail {

// Owns a suspended frame until it is resumed; destroys it if that never happens.
class Resumption {
 public:
  explicit Resumption(std::coroutine_handle<> handle) : handle_(handle) {}
  ~Resumption() {
    if (handle_) handle_.destroy();
  }
  Resumption(const Resumption&) = delete;
  Resumption& operator=(const Resumption&) = delete;
  void resume() { std::exchange(handle_, {}).resume(); }

 private:
  std::coroutine_handle<> handle_;
};

}  // namespace detail

template <class R>
class PoolAwaiter {
 public:
  PoolAwaiter(base::TaskPool& pool, base::MainQueue& queue, std::weak_ptr<const void> owner,
              std::function<R(std::stop_token)> work)
      : pool_(pool), queue_(queue), owner_(std::move(owner)), work_(std::move(work)) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    auto resumption = std::make_shared<detail::Resumption>(handle);
    auto task = pool_.submit(std::move(work_));
    task.then(queue_, [this, resumption, owner = owner_](base::TaskResult<R> result) {
      if (owner.expired()) return;  // `resumption` destroys the frame
      result_ = std::move(result);
      resumption->resume();
    });
  }
  R await_resume() { return result_.get(); }

 private:
  base::TaskPool& pool_;
  base::MainQueue& queue_;
  std::weak_ptr<const void> owner_;
  std::function<R(std::stop_token)> work_;
  base::TaskResult<R> result_;
};

template <class F>
auto onPool(base::TaskPool& pool, base::MainQueue& queue, std::weak_ptr<const void> owner, F work) {
  using R = std::invoke_result_t<F&, std::stop_token>;
  return PoolAwaiter<R>(pool, queue, std::move(owner), std::function<R(std::stop_token)>(std::move(work)));
}

}  // namespace mirel::transcription
