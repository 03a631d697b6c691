/*
 * Checks closures that hold their object weakly and look at each call whether it is still alive. A
 * live object is passed to the body and its result comes back in an optional; for a dead one the
 * body is skipped. The last test posts such closures to a queue, where the object may die before
 * its turn.
 */
#include "base/weak_closure.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/manual_main_queue.h"

namespace mirel::base {
namespace {

// The running total shows that successive calls reach the same object: adding 3 and then 4 returns
// 3 and then 7.
struct Counter {
  int value = 0;
  int add(int n) { return value += n; }
};

TEST(Weakly, CallsWhileAliveWithArguments) {
  auto counter = std::make_shared<Counter>();
  auto add = weakly(counter, [](Counter& c, int n) { return c.add(n); });
  std::optional<int> r = add(3);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 3);
  EXPECT_EQ(add(4), std::optional<int>(7));
  EXPECT_EQ(counter->value, 7);
}

TEST(Weakly, DeadObjectDoesNothing) {
  auto counter = std::make_shared<Counter>();
  int calls = 0;
  auto add = weakly(counter, [&](Counter& c, int n) {
    ++calls;
    return c.add(n);
  });
  // A body without a result fits a plain void function, and a weak_ptr serves as the starting
  // point as well as a shared_ptr.
  std::function<void()> touch = weakly(std::weak_ptr<Counter>(counter), [&](Counter& c) {
    ++calls;
    c.value = -1;
  });
  counter.reset();
  EXPECT_EQ(add(1), std::nullopt);
  touch();
  EXPECT_EQ(calls, 0);
}

TEST(Weakly, DoesNotKeepTheObjectAlive) {
  auto counter = std::make_shared<Counter>();
  std::weak_ptr<Counter> watch = counter;
  auto closure = weakly(counter, [](Counter&) {});
  EXPECT_EQ(counter.use_count(), 1);
  counter.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(Weakly, PassesTheSharedPointerWhenAskedFor) {
  auto counter = std::make_shared<Counter>();
  std::shared_ptr<Counter> seen;
  // Taking the shared pointer lets the body keep the object beyond the call, which a reference
  // could not do.
  auto closure = weakly(counter, [&](std::shared_ptr<Counter> c, const std::string& s) {
    seen = c;
    c->add(static_cast<int>(s.size()));
  });
  closure(std::string("abc"));
  EXPECT_EQ(seen, counter);
  EXPECT_EQ(counter->value, 3);
}

TEST(Weakly, PostedWorkForADeadObjectIsSkipped) {
  ManualMainQueue q;
  auto alive = std::make_shared<Counter>();
  auto doomed = std::make_shared<Counter>();
  std::weak_ptr<Counter> doomedWatch = doomed;
  int calls = 0;
  q.post(weakly(alive, [&](Counter& c) { ++calls, c.add(1); }));
  q.post(weakly(doomed, [&](Counter& c) { ++calls, c.add(1); }));
  // Dropped after posting but before running, so only a check made at run time can skip the
  // closure.
  doomed.reset();
  EXPECT_TRUE(doomedWatch.expired());
  q.runPending();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(alive->value, 1);
}

}  // namespace
}  // namespace mirel::base
