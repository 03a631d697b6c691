/*
 * Checks that the Qt main queue runs posted work and timers on the main thread, whichever thread
 * asked for them. No event loop runs by itself here: callbacks run only while a test pumps events.
 * Each test therefore queues its work, joins its worker if it has one, and then pumps until the
 * effect shows.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <atomic>
#include <thread>
#include <vector>

#include "app/shell/qt_main_queue.h"

namespace {

// Spins the Qt loop until `done` or a generous deadline; the deadline only
// guards against a hang, it asserts nothing about speed.
template <class F>
bool pumpUntil(F done) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return done();
}

class QtMainQueueTest : public ::testing::Test {
 protected:
  // QCoreApplication keeps references to argc and argv, so they are static and outlive this
  // function. An application that already exists is reused.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "qt_main_queue_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }
  mirel::app::QtMainQueue queue;
};

}  // namespace

TEST_F(QtMainQueueTest, PostsFromWorkerThreadsRunInOrderOnTheMainThread) {
  EXPECT_TRUE(queue.isMainThread());
  // Needs no lock: the worker only posts, and the callbacks that append run on the main thread.
  std::vector<int> order;
  std::atomic<bool> offMain{false};
  std::thread worker([&] {
    offMain = !queue.isMainThread();
    for (int i = 0; i < 100; ++i)
      queue.post([&, i] {
        EXPECT_TRUE(queue.isMainThread());
        order.push_back(i);
      });
  });
  worker.join();
  EXPECT_TRUE(offMain);
  ASSERT_TRUE(pumpUntil([&] { return order.size() == 100; }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(QtMainQueueTest, OneShotFiresOnceRepeatingStopsWhenCancelledInsideItsCallback) {
  int once = 0, repeats = 0;
  queue.scheduleTimer(std::chrono::milliseconds(1), false, [&] { ++once; });
  // Declared before the call so that the callback can capture it. The callback runs only once
  // events are pumped, when the id has been assigned.
  mirel::base::MainQueue::TimerId id = 0;
  id = queue.scheduleTimer(std::chrono::milliseconds(1), true, [&] {
    if (++repeats == 3) queue.cancelTimer(id);
  });
  ASSERT_TRUE(pumpUntil([&] { return repeats == 3 && once == 1; }));
  // Give a cancelled or finished timer plenty of chances to misfire.
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 50) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(repeats, 3);
}

TEST_F(QtMainQueueTest, TimerScheduledAndCancelledFromAnotherThreadNeverFires) {
  std::atomic<int> fired{0};
  std::atomic<bool> marker{false};
  std::thread worker([&] {
    auto id = queue.scheduleTimer(std::chrono::milliseconds(1), true, [&] { ++fired; });
    queue.cancelTimer(id);
    // Posted last, so once it has run, whatever the two calls before it queued for the main thread
    // has had its turn.
    queue.post([&] { marker = true; });
  });
  worker.join();
  ASSERT_TRUE(pumpUntil([&] { return marker.load(); }));
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 30) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ(fired, 0);
}
