/*
 * Runs the worker pool and parallelFor through results, failures, cancellation, shutdown and
 * delivery to a main queue. A submitted callable yields a handle, whose outcome is taken with
 * get() or result(), or given to then(), which posts it to a queue that the test pumps itself with
 * runPending(). Latches and the Blocker tell the tests which tasks hold a worker and which are
 * still queued, so the cases need no sleeps. Tasks capture locals by reference, so those have to
 * stay alive until the tasks have finished.
 */
#include "base/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "base/manual_main_queue.h"
#include "base/parallel_for.h"

namespace mirel::base {
namespace {

// A type of its own shows that an exception reaches the handle with its exact type and message,
// not as some general error.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Blocks until the token is stopped, without spinning.
void waitForStop(std::stop_token token) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is constantly false and nobody notifies, so only a stop request ends the wait.
  // The overload that takes a token exists only on condition_variable_any.
  cv.wait(lock, token, [] { return false; });
}

// Occupies every worker of a pool until released, so later tasks stay queued.
class Blocker {
 public:
  // The count must not exceed the pool's workers: each task keeps one worker, so a surplus task
  // would never start and the wait below would never return.
  Blocker(TaskPool& pool, std::size_t workers) : started_(static_cast<std::ptrdiff_t>(workers)) {
    for (std::size_t i = 0; i < workers; ++i) {
      handles_.push_back(pool.submit([this] {
        started_.count_down();
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return released_; });
      }));
    }
    // Returns once each task sits on a worker; from then on, whatever is submitted stays queued.
    started_.wait();
  }
  ~Blocker() {
    // Has to come before the waits, because the tasks finish only after the release.
    release();
    for (auto& h : handles_) h.wait();  // the tasks use this object's members
  }
  void release() {
    {
      // Changing the flag under the lock keeps a task from missing the wake-up between testing the
      // flag and going to sleep.
      std::lock_guard lock(m_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::latch started_;
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<TaskHandle<void>> handles_;
};

TEST(TaskPool, ReturnsValuesOfEveryShape) {
  TaskPool pool(3);
  // A callable may take a stop token or nothing. The 7 proves that the token belongs to a real
  // stop source; a default-constructed one would give -1.
  auto withToken = pool.submit([](std::stop_token t) { return t.stop_possible() ? 7 : -1; });
  auto plain = pool.submit([] { return std::string("hello"); });
  auto moveOnly = pool.submit([] { return std::make_unique<int>(11); });
  std::atomic<bool> ran{false};
  auto nothing = pool.submit([&] { ran = true; });
  EXPECT_EQ(withToken.get(), 7);
  EXPECT_EQ(plain.get(), "hello");
  auto p = moveOnly.get();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 11);
  nothing.get();
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(nothing.isDone());
}

TEST(TaskPool, ManyTasksAllComplete) {
  TaskPool pool(4);
  std::vector<TaskHandle<long>> handles;
  for (long i = 1; i <= 2000; ++i) handles.push_back(pool.submit([i] { return i * i; }));
  long sum = 0;
  for (auto& h : handles) sum += h.get();
  // The sum of squares n(n+1)(2n+1)/6 for n = 2000 is 2668667000. The L suffix keeps the product,
  // about 16 billion, out of int.
  EXPECT_EQ(sum, 2000L * 2001 * 4001 / 6);
}

TEST(TaskPool, ExceptionsReachTheHandle) {
  TaskPool pool(2);
  auto failing = pool.submit([]() -> int { throw DecodeError("bad frame"); });
  try {
    failing.get();
    FAIL() << "get() should rethrow";
  } catch (const DecodeError& e) {
    EXPECT_STREQ(e.what(), "bad frame");
  }
  // Even a thrown int, which is no std::exception, is carried over. result() hands out the outcome
  // without throwing, and ok() and cancelled() both being false marks a failure as opposed to a
  // cancellation.
  auto voidFailing = pool.submit([] { throw 42; });
  auto r = voidFailing.result();
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.cancelled());
  EXPECT_THROW(r.get(), int);
  // The pool survives its tasks' failures.
  EXPECT_EQ(pool.submit([] { return 1; }).get(), 1);
}

TEST(TaskPool, ResultIsTakenOnce) {
  TaskPool pool(1);
  auto h = pool.submit([] { return 5; });
  EXPECT_EQ(h.get(), 5);
  // The first get() used up the result, so a second one is reported as a logic error instead of
  // blocking or giving 5 again.
  EXPECT_THROW(h.get(), std::logic_error);
}

TEST(TaskPool, RunningTaskObservesCancellation) {
  TaskPool pool(2);
  std::latch started(1);
  auto h = pool.submit([&](std::stop_token stop) -> int {
    started.count_down();
    waitForStop(stop);
    // Turns the stop request into TaskCancelled. A task that returns normally after a stop keeps
    // its value, as the shutdown test below shows.
    throwIfStopped(stop);
    return 1;
  });
  // Without this wait the cancel could hit the task while it is still queued, which is a different
  // path.
  started.wait();
  EXPECT_FALSE(h.isDone());
  EXPECT_FALSE(h.stopToken().stop_requested());
  h.cancel();
  EXPECT_TRUE(h.stopToken().stop_requested());
  EXPECT_THROW(h.get(), TaskCancelled);
}

TEST(TaskPool, CancelledQueuedTaskNeverRuns) {
  TaskPool pool(1);
  std::atomic<int> ran{0};
  TaskHandle<int> queued;
  {
    Blocker blocker(pool, 1);
    // The blocker holds the only worker, so this task cannot start before it is cancelled; the
    // worker gets to it when the block ends.
    queued = pool.submit([&] { return ++ran; });
    queued.cancel();
  }
  auto r = queued.result();
  EXPECT_TRUE(r.cancelled());
  EXPECT_EQ(ran.load(), 0);
  // The counter goes from 0 to 1 here, so the pool still works and the cancelled task has not
  // added to it.
  EXPECT_EQ(pool.submit([&] { return ++ran; }).get(), 1);
}

TEST(TaskPool, ShutdownStopsRunningDropsQueuedAndJoins) {
  auto pool = std::make_unique<TaskPool>(2);
  std::latch started(2);
  std::vector<TaskHandle<std::string>> running;
  for (int i = 0; i < 2; ++i) {
    running.push_back(pool->submit([&](std::stop_token stop) {
      started.count_down();
      waitForStop(stop);
      return std::string("stopped");
    }));
  }
  started.wait();
  std::atomic<int> queuedRan{0};
  std::vector<TaskHandle<void>> queued;
  // Both workers are taken by now, so none of these five can start before the shutdown drops them.
  for (int i = 0; i < 5; ++i) queued.push_back(pool->submit([&] { ++queuedRan; }));

  pool->shutdown();
  EXPECT_TRUE(pool->isShutdown());
  // Joined: every handle is already finished.
  for (auto& h : running) {
    EXPECT_TRUE(h.isDone());
    EXPECT_EQ(h.get(), "stopped");
  }
  for (auto& h : queued) {
    EXPECT_TRUE(h.isDone());
    EXPECT_TRUE(h.stopToken().stop_requested());
    EXPECT_THROW(h.get(), TaskCancelled);
  }
  EXPECT_EQ(queuedRan.load(), 0);

  // Submitting to a closed pool does not throw; the handle comes back already finished and
  // cancelled.
  auto late = pool->submit([] { return 1; });
  EXPECT_TRUE(late.isDone());
  EXPECT_THROW(late.get(), TaskCancelled);
  pool->shutdown();  // again: nothing
  pool.reset();
}

TEST(TaskPool, DestructorShutsDown) {
  std::atomic<int> ran{0};
  // Declared outside the block because they are read after the pool is gone: the running task ends
  // normally, the queued one as cancelled.
  TaskHandle<void> running, queued;
  {
    TaskPool pool(1);
    std::latch started(1);
    running = pool.submit([&](std::stop_token stop) {
      started.count_down();
      waitForStop(stop);
    });
    started.wait();
    queued = pool.submit([&] { ++ran; });
  }
  EXPECT_NO_THROW(running.get());
  EXPECT_THROW(queued.get(), TaskCancelled);
  EXPECT_EQ(ran.load(), 0);
}

TEST(TaskPool, ThenPostsTheResultToTheMainQueue) {
  ManualMainQueue main;
  TaskPool pool(2);
  std::vector<std::string> log;
  auto ok = pool.submit([] { return 21; });
  auto bad = pool.submit([]() -> int { throw DecodeError("nope"); });
  // The continuation runs inside runPending() on this thread, so the log needs no lock. The task's
  // 21 is doubled and logged as "ok 42".
  ok.then(main, [&](TaskResult<int> r) {
    EXPECT_TRUE(main.isMainThread());
    log.push_back("ok " + std::to_string(r.get() * 2));
  });
  bad.then(main, [&](TaskResult<int> r) {
    EXPECT_FALSE(r.ok());
    try {
      r.get();
    } catch (const DecodeError& e) {
      log.push_back(std::string("bad ") + e.what());
    }
  });
  ok.wait();
  bad.wait();
  // Delivered only through the queue, never on the worker.
  EXPECT_TRUE(log.empty());
  // then() hands over after the task finished; wait for both posts.
  while (main.pendingCount() < 2) std::this_thread::yield();
  main.runPending();
  ASSERT_EQ(log.size(), 2u);
  // With two workers the posts can arrive in either order.
  EXPECT_TRUE((log == std::vector<std::string>{"ok 42", "bad nope"}) ||
              (log == std::vector<std::string>{"bad nope", "ok 42"}));

  // Registered after completion: posted at once.
  auto done = pool.submit([] { return 1; });
  done.wait();
  bool delivered = false;
  done.then(main, [&](TaskResult<int> r) { delivered = r.get() == 1; });
  EXPECT_EQ(main.pendingCount(), 1u);
  main.runPending();
  EXPECT_TRUE(delivered);
}

TEST(TaskPool, ThenReportsCancellationAtShutdown) {
  ManualMainQueue main;
  TaskPool pool(1);
  std::latch started(1);
  auto running = pool.submit([&](std::stop_token stop) {
    started.count_down();
    waitForStop(stop);
  });
  started.wait();
  auto queued = pool.submit([] { return 3; });
  // Empty means that the continuation has not run, which a plain bool could not tell from a result
  // that was not cancelled.
  std::optional<bool> cancelled;
  queued.then(main, [&](TaskResult<int> r) { cancelled = r.cancelled(); });
  pool.shutdown();
  EXPECT_FALSE(cancelled.has_value());  // not before the main queue runs
  main.runPending();
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(*cancelled);
}

TEST(TaskPool, ContinuationFailureIsLoggedNotThrown) {
  ManualMainQueue main;
  TaskPool pool(1);
  // Has to exist before then() is called, since the refused delivery shows only as a log message.
  LogCapture capture;
  auto h = pool.submit([] { return 1; });
  EXPECT_EQ(h.get(), 1);
  // The result was already taken: then() cannot deliver it and says so.
  EXPECT_NO_THROW(h.then(main, [](TaskResult<int>) {}));
  EXPECT_EQ(main.pendingCount(), 0u);
  EXPECT_EQ(capture.messages("TaskPool").size(), 1u);
}

TEST(TaskPool, SharedPoolHasAtLeastTwoWorkers) {
  EXPECT_GE(TaskPool::shared().workerCount(), 2u);
  EXPECT_EQ(&TaskPool::shared(), &TaskPool::shared());
  EXPECT_EQ(TaskPool::shared().submit([] { return 9; }).get(), 9);
}

// ---- parallelFor

TEST(ParallelFor, RunsEveryIndexExactlyOnce) {
  TaskPool pool(4);
  // Covers no indices, a single one, a single thread, and more threads (64) than there are indices
  // (5) or workers (4).
  const struct {
    std::size_t count, threads;
  } cases[] = {{0, 0}, {1, 0}, {7, 1}, {1000, 0}, {1000, 3}, {5, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " indices on " + std::to_string(c.threads) + " threads");
    // Sized once here, because atomics cannot be moved and the vector could not grow later. An
    // index that ran twice would show as 2.
    std::vector<std::atomic<int>> runs(c.count);
    parallelFor(pool, c.count, c.threads, [&](std::size_t i) { ++runs[i]; });
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  }
}

TEST(ParallelFor, HelpersFromThePoolShareTheWork) {
  TaskPool pool(2);
  std::mutex m;
  std::condition_variable cv;
  std::set<std::thread::id> threads;
  // Each call waits (bounded) until two threads have come in, so one thread
  // alone cannot finish the indices quickly and a helper must join.
  parallelFor(pool, 4, 2, [&](std::size_t) {
    std::unique_lock lock(m);
    threads.insert(std::this_thread::get_id());
    cv.notify_all();
    // Waiting gives up the lock, which lets the second thread in. If no helper came, each of the
    // four calls would time out after 10 seconds and the size check would fail instead of the test
    // hanging.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return threads.size() >= 2; });
  });
  EXPECT_EQ(threads.size(), 2u);
}

TEST(ParallelFor, TheCallerFinishesAloneWhenThePoolIsBusyOrShutDown) {
  TaskPool busy(2);
  // With both workers held no helper can start, so parallelFor must not wait for one. Declared
  // after the pool, the blocker is destroyed first and frees the workers before the pool joins
  // them.
  Blocker blocker(busy, 2);
  std::atomic<int> total{0};
  std::set<std::thread::id> threads;
  parallelFor(busy, 100, 0, [&](std::size_t i) {
    total += static_cast<int>(i);
    threads.insert(std::this_thread::get_id());  // only the caller runs here
  });
  // The indices 0 to 99 add up to 99 * 100 / 2 = 4950, so a skipped or repeated index other than 0
  // changes the total.
  EXPECT_EQ(total.load(), 4950);
  EXPECT_EQ(threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
  blocker.release();

  TaskPool closed(2);
  closed.shutdown();
  total = 0;
  parallelFor(closed, 100, 0, [&](std::size_t i) { total += static_cast<int>(i); });
  EXPECT_EQ(total.load(), 4950);
}

TEST(ParallelFor, AThrowingCallIsRethrownAfterTheOthersRan) {
  TaskPool pool(3);
  std::atomic<int> ran{0};
  EXPECT_THROW(parallelFor(pool, 50, 0,
                           [&](std::size_t i) {
                             // Counted before the throw, so index 17 is among the 50; the
                             // exception does not stop the remaining indices.
                             ++ran;
                             if (i == 17) throw DecodeError("bad index");
                           }),
               DecodeError);
  EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace mirel::base
