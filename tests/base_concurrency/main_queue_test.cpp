/*
 * Checks ManualMainQueue, whose time moves when a test calls advance() and whose posted closures
 * wait for runPending(). Timers and posts are separate paths: advancing fires the due timers on
 * the calling thread but leaves posts queued. Later tests cover posting from several threads,
 * which thread counts as main, and the process-wide queue behind MainQueue::shared(). No test
 * sleeps, so the expected times are exact.
 */
#include "base/manual_main_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/main_queue.h"

namespace mirel::base {
namespace {

using namespace std::chrono_literals;
using Clock = MainQueue::Clock;

long msSince(Clock::time_point start, Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
}

// Timers: A once at 100 ms, B every 30 ms, C every 100 ms (scheduled after A,
// so at 100 ms A goes first). However time is advanced, the firings and the
// time each one sees are the same.
struct AdvancePlan {
  std::string name;
  // The steps of each plan add up to 250 ms, which lets all of them share one expected log.
  std::vector<Clock::duration> steps;
};

class ManualMainQueueTimers : public testing::TestWithParam<AdvancePlan> {};

TEST_P(ManualMainQueueTimers, FireInTimeOrderAtTheirDueTimes) {
  ManualMainQueue q;
  const auto start = q.now();
  std::vector<std::string> log;
  auto record = [&](const char* who) {
    // The time is read inside the callback and must be the timer's own due time, not the end of
    // the step: a single advance of 250 ms still logs B@30.
    return [&, who] { log.push_back(who + std::string("@") + std::to_string(msSince(start, q.now()))); };
  };
  q.scheduleTimer(100ms, false, record("A"));
  q.scheduleTimer(30ms, true, record("B"));
  q.scheduleTimer(100ms, true, record("C"));
  std::size_t fired = 0;
  for (auto step : GetParam().steps) fired += q.advance(step);
  const std::vector<std::string> expected{"B@30",  "B@60",  "B@90",  "A@100", "C@100", "B@120",
                                          "B@150", "B@180", "C@200", "B@210", "B@240"};
  EXPECT_EQ(log, expected);
  // The counts returned by the steps add up to 11: eight firings of B, one of A and two of C.
  EXPECT_EQ(fired, expected.size());
  EXPECT_EQ(msSince(start, q.now()), 250);
  EXPECT_EQ(q.timerCount(), 2u);  // A was one-shot
}

INSTANTIATE_TEST_SUITE_P(Plans, ManualMainQueueTimers,
                         testing::Values(AdvancePlan{"oneStep", {250ms}},
                                         AdvancePlan{"exactDueTimes", {30ms, 30ms, 30ms, 10ms, 20ms, 30ms, 30ms,
                                                                       20ms, 10ms, 30ms, 10ms}},
                                         AdvancePlan{"smallSteps", std::vector<Clock::duration>(250, 1ms)},
                                         AdvancePlan{"withZeroSteps", {0ms, 99ms, 0ms, 1ms, 0ms, 150ms}}),
                         [](const auto& info) { return info.param.name; });

TEST(ManualMainQueue, CancelledTimersDoNotFire) {
  ManualMainQueue q;
  int a = 0, b = 0, self = 0, victim = 0;
  auto ta = q.scheduleTimer(10ms, false, [&] { ++a; });
  q.scheduleTimer(10ms, true, [&] { ++b; });
  MainQueue::TimerId selfId = MainQueue::kNoTimer;
  selfId = q.scheduleTimer(5ms, true, [&] {
    // Cancels itself from inside its third firing, at 15 ms. The queue must not schedule it again
    // once the callback returns.
    if (++self == 3) q.cancelTimer(selfId);
  });
  // Due at the same time as the canceller below, but scheduled after it.
  MainQueue::TimerId victimId = MainQueue::kNoTimer;
  // Both timers are due at 20 ms and this one goes first, so the victim is cancelled when it is
  // already due but has not yet run.
  q.scheduleTimer(20ms, false, [&] { q.cancelTimer(victimId); });
  victimId = q.scheduleTimer(20ms, false, [&] { ++victim; });
  EXPECT_NE(ta, MainQueue::kNoTimer);
  q.cancelTimer(ta);
  q.cancelTimer(ta);        // again: ignored
  q.cancelTimer(123456);    // unknown: ignored
  q.advance(100ms);
  EXPECT_EQ(a, 0);
  // Firings at 10, 20 and so on up to 100 ms: a timer due exactly at the end of the step is
  // included.
  EXPECT_EQ(b, 10);
  EXPECT_EQ(self, 3);
  EXPECT_EQ(victim, 0);
  EXPECT_EQ(q.timerCount(), 1u);
}

TEST(ManualMainQueue, TimersScheduledFromCallbacksCountFromThatTime) {
  ManualMainQueue q;
  const auto start = q.now();
  std::vector<long> firedAt;
  q.scheduleTimer(40ms, false, [&] {
    firedAt.push_back(msSince(start, q.now()));
    // Counts from 40 ms, the time of the running callback, and so fires at 65. Counted from the
    // end of the 60 ms step it would be due at 85.
    q.scheduleTimer(25ms, false, [&] { firedAt.push_back(msSince(start, q.now())); });
    // A delay of zero is due at once and still fires within the same advance, again at 40 ms.
    q.scheduleTimer(0ms, false, [&] { firedAt.push_back(msSince(start, q.now())); });
  });
  q.advance(60ms);
  EXPECT_EQ(firedAt, (std::vector<long>{40, 40}));
  q.advance(5ms);
  EXPECT_EQ(firedAt, (std::vector<long>{40, 40, 65}));
  EXPECT_EQ(q.timerCount(), 0u);
}

// If a zero interval were taken literally, the timer would stay due and advance() would not
// return. One firing at 0 ms and three more over the next 3 ms match a repeat of 1 ms.
TEST(ManualMainQueue, ZeroIntervalRepeatingTimerStillAdvances) {
  ManualMainQueue q;
  int calls = 0;
  q.scheduleTimer(0ms, true, [&] { ++calls; });
  EXPECT_EQ(q.advance(0ms), 1u);
  q.advance(3ms);
  EXPECT_EQ(calls, 4);
}

TEST(ManualMainQueue, RunPendingRunsInOrderIncludingNewPosts) {
  ManualMainQueue q;
  std::vector<int> order;
  q.post([&] {
    order.push_back(1);
    q.post([&] { order.push_back(3); });
  });
  q.post([&] { order.push_back(2); });
  EXPECT_EQ(q.pendingCount(), 2u);
  EXPECT_TRUE(order.empty());  // nothing runs until asked
  // The count includes the closure posted while the queue was running, which goes behind the one
  // already waiting.
  EXPECT_EQ(q.runPending(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q.pendingCount(), 0u);
  EXPECT_EQ(q.runPending(), 0u);
}

TEST(ManualMainQueue, TimerCallbacksPostButDoNotRunPosts) {
  ManualMainQueue q;
  int ran = 0;
  q.scheduleTimer(1ms, false, [&] { q.post([&] { ++ran; }); });
  q.advance(1ms);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(q.pendingCount(), 1u);
  q.runPending();
  EXPECT_EQ(ran, 1);
}

TEST(ManualMainQueue, ExceptionLeavesTheRestQueued) {
  ManualMainQueue q;
  int ran = 0;
  q.post([] { throw std::runtime_error("boom"); });
  q.post([&] { ++ran; });
  EXPECT_THROW(q.runPending(), std::runtime_error);
  // The closure that threw has left the queue, so the next run starts with the one after it rather
  // than failing again.
  EXPECT_EQ(q.pendingCount(), 1u);
  q.runPending();
  EXPECT_EQ(ran, 1);
}

TEST(ManualMainQueue, PostsFromOtherThreadsKeepEachThreadsOrder) {
  ManualMainQueue q;
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  // Chars rather than bools: a vector of bool packs its elements into shared words, so threads
  // writing different elements would race. Starting at 1 makes a missed write fail the check.
  std::vector<char> otherThreadIsMain(kThreads, 1);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      otherThreadIsMain[t] = q.isMainThread();
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        q.post([&, t, i] {
          EXPECT_TRUE(q.isMainThread());
          // Needs no lock, because the closures run later on the test's own thread, after the
          // posting threads have been joined.
          seen[t].push_back(i);
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(q.isMainThread());
  EXPECT_EQ(q.pendingCount(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(q.runPending(), static_cast<std::size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_FALSE(otherThreadIsMain[t]);
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST(ManualMainQueue, TheRunningThreadBecomesMain) {
  ManualMainQueue q;
  bool mainInside = false;
  q.post([&] { mainInside = q.isMainThread(); });
  std::thread runner([&] { q.runPending(); });
  runner.join();
  EXPECT_TRUE(mainInside);
  // Running the queue moved the main role to the runner, and it stays there after that thread has
  // ended.
  EXPECT_FALSE(q.isMainThread());
}

TEST(MainQueue, SharedNeedsAnInstalledQueue) {
  // The installed queue is global state, so clear whatever an earlier test may have left.
  MainQueue::setShared(nullptr);
  EXPECT_THROW(MainQueue::shared(), std::logic_error);
  EXPECT_EQ(MainQueue::sharedPointer(), nullptr);
  auto q = std::make_shared<ManualMainQueue>();
  MainQueue::setShared(q);
  EXPECT_EQ(&MainQueue::shared(), q.get());
  int ran = 0;
  MainQueue::shared().post([&] { ++ran; });
  q->runPending();
  EXPECT_EQ(ran, 1);
  // Uninstall again, so that later tests in the process do not post to this queue.
  MainQueue::setShared(nullptr);
  EXPECT_THROW(MainQueue::shared(), std::logic_error);
}

}  // namespace
}  // namespace mirel::base
