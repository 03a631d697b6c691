/*
 * Tests SerialQueue, which runs closures one at a time and in order on top of a TaskPool with
 * several workers. Work enters through async(), which returns a handle, or sync(), which runs on
 * the caller once earlier items are done. OverlapProbe detects two closures running together,
 * while latches hold a closure at a known point so that cancellation and shutdown hit a definite
 * state. The pool is declared before its queue, so it is destroyed after it.
 */
#include "base/serial_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace mirel::base {
namespace {

// Blocks until a stop is requested. The predicate stays false and nobody notifies the local
// condition variable, so the token is the one way out; a token that can't be stopped would block
// for good.
void waitForStop(std::stop_token token) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, token, [] { return false; });
}

// Counts closures in flight; any overlap pushes the maximum above one.
struct OverlapProbe {
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  void enter() {
    int now = inFlight.fetch_add(1) + 1;
    int seen = maxInFlight.load();
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop tries again
    // or ends when another thread has already stored a value at least as high.
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::yield();  // widen the window for an overlapping closure
  }
  void leave() { inFlight.fetch_sub(1); }
};

TEST(SerialQueue, RunsInSubmissionOrderOneAtATime) {
  TaskPool pool(4);
  SerialQueue queue(pool);
  OverlapProbe probe;
  std::vector<int> order;  // unguarded on purpose: the queue serialises it
  std::vector<TaskHandle<int>> handles;
  for (int i = 0; i < 500; ++i) {
    handles.push_back(queue.async([&, i] {
      probe.enter();
      order.push_back(i);
      probe.leave();
      return i;
    }));
  }
  // Waiting on all handles comes before reading order, which has no lock of its own.
  for (int i = 0; i < 500; ++i) EXPECT_EQ(handles[i].get(), i);
  ASSERT_EQ(order.size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(order[i], i);
  EXPECT_EQ(probe.maxInFlight.load(), 1);
}

// The order between threads is left open. What must hold is that closures from one thread run in
// the order in which it submitted them.
TEST(SerialQueue, ConcurrentSubmittersKeepTheirOwnOrder) {
  TaskPool pool(4);
  SerialQueue queue(pool);
  OverlapProbe probe;
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  std::vector<std::vector<int>> seen(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> submitters;
  std::mutex handlesMutex;
  std::vector<TaskHandle<void>> handles;
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        auto h = queue.async([&, t, i] {
          probe.enter();
          seen[t].push_back(i);
          probe.leave();
        });
        // Taken after async() has returned, so it guards the vector of handles without making the
        // submitters take turns.
        std::lock_guard lock(handlesMutex);
        handles.push_back(h);
      }
    });
  }
  for (auto& s : submitters) s.join();
  for (auto& h : handles) h.get();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
    EXPECT_TRUE(std::is_sorted(seen[t].begin(), seen[t].end()));
  }
  EXPECT_EQ(probe.maxInFlight.load(), 1);
}

TEST(SerialQueue, SyncRunsOnTheCallerAfterEarlierWork) {
  TaskPool pool(2);
  SerialQueue queue(pool);
  std::vector<std::string> order;
  OverlapProbe probe;
  for (int i = 0; i < 50; ++i) {
    queue.async([&, i] {
      probe.enter();
      order.push_back("async" + std::to_string(i));
      probe.leave();
    });
  }
  const auto caller = std::this_thread::get_id();
  auto [size, sameThread] = queue.sync([&] {
    probe.enter();
    order.push_back("sync");
    probe.leave();
    return std::pair(order.size(), std::this_thread::get_id() == caller);
  });
  // The 50 async items plus the entry from sync itself: none of the earlier work was still
  // waiting.
  EXPECT_EQ(size, 51u);
  EXPECT_TRUE(sameThread);
  EXPECT_EQ(order.back(), "sync");
  EXPECT_EQ(probe.maxInFlight.load(), 1);
  // Work queued after a sync still runs.
  EXPECT_EQ(queue.async([] { return 4; }).get(), 4);
  // An exception from a sync closure reaches the caller directly, with its type kept.
  EXPECT_THROW(queue.sync([]() -> int { throw std::out_of_range("x"); }), std::out_of_range);
  EXPECT_EQ(queue.sync([](std::stop_token) { return 5; }), 5);
}

TEST(SerialQueue, SyncAndAsyncFromManyThreadsNeverOverlap) {
  TaskPool pool(3);
  SerialQueue queue(pool);
  OverlapProbe probe;
  long total = 0;  // unguarded: only touched on the queue
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto body = [&] {
          probe.enter();
          ++total;
          probe.leave();
        };
        // Mixes the two ways in: each thread alternates between them, and odd threads start with
        // sync.
        if ((i + t) % 2) {
          queue.sync(body);
        } else {
          queue.async(body);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // This last sync also waits for the async items still queued, so it sees all 4 * 200 = 800
  // increments.
  EXPECT_EQ(queue.sync([&] { return total; }), 800);
  EXPECT_EQ(probe.maxInFlight.load(), 1);
}

TEST(SerialQueue, SyncHoldsNoPoolWorker) {
  TaskPool pool(1);
  SerialQueue queue(pool);
  // The only worker calls sync(): it must run inline rather than wait for a
  // worker that will never come.
  auto h = pool.submit([&] { return queue.sync([] { return 7; }); });
  EXPECT_EQ(h.get(), 7);
}

TEST(SerialQueue, SyncFromInsideTheQueueIsRefused) {
  TaskPool pool(2);
  SerialQueue queue(pool);
  auto h = queue.async([&] {
    EXPECT_TRUE(queue.isCurrent());
    // Waiting here would be waiting for the closure itself to end. The refusal is thrown inside
    // the closure and comes out through its handle.
    return queue.sync([] { return 1; });
  });
  EXPECT_THROW(h.get(), std::logic_error);
  EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, CancelledItemIsSkippedAndTheRestRun) {
  TaskPool pool(2);
  SerialQueue queue(pool);
  std::latch started(1);
  std::latch release(1);
  std::vector<int> ran;
  auto first = queue.async([&] {
    started.count_down();
    release.wait();
    ran.push_back(1);
  });
  // From here the first closure occupies the queue, so the other two are certain to be pending
  // when the second is cancelled.
  started.wait();
  auto second = queue.async([&] { ran.push_back(2); });
  auto third = queue.async([&] { ran.push_back(3); });
  second.cancel();
  release.count_down();
  // Returning from here shows that the queue got past the cancelled item.
  third.get();
  EXPECT_THROW(second.get(), TaskCancelled);
  first.get();
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

TEST(SerialQueue, DestructionCancelsPendingAndStopsTheRunningClosure) {
  TaskPool pool(2);
  std::atomic<int> pendingRan{0};
  // The handles live outside the block because they are read after the queue is gone.
  TaskHandle<std::string> running;
  std::vector<TaskHandle<void>> pending;
  {
    SerialQueue queue(pool);
    std::latch started(1);
    running = queue.async([&](std::stop_token stop) {
      started.count_down();
      waitForStop(stop);
      return std::string("stopped");
    });
    // Without this wait the closure could still be pending at destruction and be cancelled before
    // it ran, instead of being stopped while running.
    started.wait();
    for (int i = 0; i < 5; ++i) pending.push_back(queue.async([&] { ++pendingRan; }));
  }
  // The destructor waited for the running closure.
  EXPECT_TRUE(running.isDone());
  // A closure that returns normally after a stop request keeps its result; it does not count as
  // cancelled.
  EXPECT_EQ(running.get(), "stopped");
  for (auto& h : pending) EXPECT_THROW(h.get(), TaskCancelled);
  EXPECT_EQ(pendingRan.load(), 0);
}

TEST(SerialQueue, PoolShutdownCancelsQueuedWork) {
  auto pool = std::make_unique<TaskPool>(2);
  SerialQueue queue(*pool);
  std::latch started(1);
  auto running = queue.async([&](std::stop_token stop) {
    started.count_down();
    waitForStop(stop);
    // Throws once the stop has arrived, so this handle reports cancellation, unlike that of a
    // closure that returns a value after the stop.
    throwIfStopped(stop);
  });
  started.wait();
  std::vector<TaskHandle<void>> pending;
  for (int i = 0; i < 3; ++i) pending.push_back(queue.async([] {}));
  // Shuts down without destroying the pool, as the queue still refers to it and is used again
  // below.
  pool->shutdown();
  EXPECT_THROW(running.get(), TaskCancelled);
  for (auto& h : pending) EXPECT_THROW(h.get(), TaskCancelled);
  // Later work is refused at once rather than left hanging.
  EXPECT_THROW(queue.async([] { return 1; }).get(), TaskCancelled);
}

}  // namespace
}  // namespace mirel::base
