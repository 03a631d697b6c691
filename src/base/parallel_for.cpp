/*
 * Lets the caller and the pool helpers claim indexes from one atomic counter in a heap-allocated
 * block, while the caller waits until the finished count reaches `count`.
 */
#include "base/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace mirel::base {

void parallelFor(TaskPool& pool, std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  if (threads == 0) threads = pool.workerCount();
  // With count 3 and 8 workers this gives 3: the caller and two helpers.
  threads = std::clamp<std::size_t>(threads, 1, count);

  // Helpers may start after the caller has returned; they find no index left
  // and never touch `body` then.
  struct Shared {
    // Points at the caller's function, which outlives each call because the caller waits for every
    // claimed index.
    const std::function<void(std::size_t)>* body;
    std::size_t count;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t done = 0;
    std::exception_ptr error;
  };
  auto shared = std::make_shared<Shared>();
  shared->body = &body;
  shared->count = count;

  auto drain = [](Shared& s) {
    std::size_t ran = 0;
    std::exception_ptr error;
    // Relaxed order is enough: atomicity makes each index unique, and the mutex below publishes
    // the results.
    for (std::size_t i; (i = s.next.fetch_add(1, std::memory_order_relaxed)) < s.count; ++ran) {
      try {
        (*s.body)(i);
      } catch (...) {
        if (!error) error = std::current_exception();
      }
    }
    if (ran == 0) return;
    std::lock_guard lock(s.mutex);
    if (error && !s.error) s.error = error;
    // Added once per thread, after its last index, so the lock is not taken for each one.
    s.done += ran;
    if (s.done == s.count) s.finished.notify_all();
  };

  for (std::size_t t = 1; t < threads; ++t) {
    pool.submit([shared, drain] { drain(*shared); });
  }
  drain(*shared);
  std::unique_lock lock(shared->mutex);
  shared->finished.wait(lock, [&] { return shared->done == count; });
  if (shared->error) std::rethrow_exception(shared->error);
}

}  // namespace mirel::base
