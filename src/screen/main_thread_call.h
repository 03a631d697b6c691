#pragma once
// Runs a closure on the main queue and waits for its result (or exception);
// runs it in place when already on the main thread. Never call from the main
// thread's own closures while that thread is blocked elsewhere.
#include <future>
#include <memory>
#include <type_traits>

#include "base/main_queue.h"

namespace mirel::screen::detail {

template <class F>
auto callOnMain(base::MainQueue& queue, F&& work) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (queue.isMainThread()) return work();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  queue.post([promise, &work] {
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        promise->set_value();
      } else {
        promise->set_value(work());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return future.get();
}

}  // namespace mirel::screen::detail
