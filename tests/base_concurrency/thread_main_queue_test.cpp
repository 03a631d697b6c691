/*
 * Drives a queue that runs closures and timers on a thread of its own, including closures that
 * throw. The closures write plain variables without locks, and the test thread reads them only
 * after a latch has counted down, which puts the writes before the reads.
 */
#include "base/thread_main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/logging.h"

namespace mirel::base {
namespace {

using namespace std::chrono_literals;

TEST(ThreadMainQueue, RunsPostsInOrderOnItsOwnThread) {
  ThreadMainQueue q;
  EXPECT_FALSE(q.isMainThread());
  constexpr int kThreads = 3;
  constexpr int kEach = 500;
  std::vector<std::vector<int>> seen(kThreads);  // touched only on the queue
  std::atomic<int> offThread{0};
  // One count for each of the 3 * 500 = 1500 closures. Joining the posters only proves that
  // everything was posted, not that it ran.
  std::latch done(kThreads * kEach);
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        q.post([&, t, i] {
          if (!q.isMainThread()) ++offThread;
          seen[t].push_back(i);
          done.count_down();
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  done.wait();
  EXPECT_EQ(offThread.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
    // Posts of different threads may interleave, so order is checked within each poster alone.
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST(ThreadMainQueue, TimersFireInDueOrderAndCancel) {
  ThreadMainQueue q;
  std::vector<int> order;  // touched only on the queue
  std::latch done(1);
  int ticks = 0;
  MainQueue::TimerId repeating = MainQueue::kNoTimer;
  std::latch scheduled(1);
  q.post([&] {
    // Scheduled on the queue's thread so the ids are known before any fires.
    auto cancelled = q.scheduleTimer(1ms, false, [&] { order.push_back(-1); });
    // No timer can fire until this closure returns, so the id is stored before the callback reads
    // it.
    repeating = q.scheduleTimer(1ms, true, [&] {
      order.push_back(++ticks);
      if (ticks == 3) {
        q.cancelTimer(repeating);
        // Due after 2 ms, later than the next 1 ms tick, so a repeat that survived its cancel
        // would show up as a 4 before the 100.
        q.scheduleTimer(2ms, false, [&] {
          order.push_back(100);
          done.count_down();
        });
      }
    });
    q.cancelTimer(cancelled);
    scheduled.count_down();
  });
  scheduled.wait();
  done.wait();
  // The repeating timer stopped itself; the cancelled one, due first, never
  // ran, and nothing ran after the last timer.
  std::vector<int> snapshot;
  std::latch read(1);
  // The vector belongs to the queue's thread, so the copy is made there.
  q.post([&] {
    snapshot = order;
    read.count_down();
  });
  read.wait();
  EXPECT_EQ(snapshot, (std::vector<int>{1, 2, 3, 100}));
}

TEST(ThreadMainQueue, ExceptionsAreLoggedAndTheLoopGoesOn) {
  LogCapture capture;
  std::latch done(1);
  {
    ThreadMainQueue q;
    q.post([] { throw std::runtime_error("broken closure"); });
    q.post([&] { done.count_down(); });
    done.wait();
  }
  EXPECT_EQ(capture.countContaining("broken closure"), 1u);
}

}  // namespace
}  // namespace mirel::base
