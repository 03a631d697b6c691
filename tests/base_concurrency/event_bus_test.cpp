/*
 * Pins down what EventBus promises to observers: who is called, in which order, and what happens
 * when callbacks change the bus, throw or post again. The parameterised suite runs one script of
 * two posts and compares the exact call log, while the single tests cover payload types, names,
 * scoped registration and locking. The last test races posts against adds and removes on several
 * threads and then checks that no call was lost and no registration left behind. Apart from the
 * check of the shared instance, the tests build their own bus, so no observers leak from one to
 * the next.
 */
#include "base/event_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"

namespace mirel::base {
namespace {

constexpr const char* kName = "com.velkor.mirel.test";

// Joins the observer's letter to the int payload, so A called by post(1) logs A1. A payload of
// another type shows as a question mark instead of failing here.
std::string tagOf(const char* who, const Event& e) {
  const int* n = e.objectAs<int>();
  return std::string(who) + (n ? std::to_string(*n) : "?");
}

// Observers A, B, C of one name in registration order; B acts on the bus the
// first time it is called. Each case lists the calls of post(1) then post(2).
struct DeliveryCase {
  std::string name;
  // Runs inside B's first call, with the tokens of all three observers. The log is passed too, so
  // that an observer added here can write to it.
  std::function<void(EventBus&, ObserverToken a, ObserverToken b, ObserverToken c, std::vector<std::string>&)>
      duringB;
  std::vector<std::string> expected;
};

class EventBusDelivery : public testing::TestWithParam<DeliveryCase> {};

TEST_P(EventBusDelivery, SnapshotRules) {
  const auto& param = GetParam();
  EventBus bus;
  std::vector<std::string> log;
  ObserverToken a, b, c;
  bool acted = false;
  a = bus.addObserver(kName, [&](const Event& e) { log.push_back(tagOf("A", e)); });
  // The lambda captures c by reference because C is registered after B; by the first post the
  // token has its value.
  b = bus.addObserver(kName, [&](const Event& e) {
    log.push_back(tagOf("B", e));
    if (!acted) {
      // Set before the action runs: a nested post calls B again, and without the flag already up B
      // would repeat the action without end.
      acted = true;
      param.duringB(bus, a, b, c, log);
    }
  });
  c = bus.addObserver(kName, [&](const Event& e) { log.push_back(tagOf("C", e)); });
  bus.post(kName, 1);
  bus.post(kName, 2);
  EXPECT_EQ(log, param.expected);
}

// The expected logs follow from two rules. Observers added during a post wait for the next one,
// and observers removed during a post are skipped if their turn has not come. A nested post runs
// to its end inside B, so A9 B9 C9 come before C1.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventBusDelivery,
    testing::Values(
        DeliveryCase{"nothing", [](auto&, auto, auto, auto, auto&) {}, {"A1", "B1", "C1", "A2", "B2", "C2"}},
        DeliveryCase{"removeSelf", [](EventBus& bus, auto, ObserverToken b, auto, auto&) { bus.removeObserver(b); },
                     {"A1", "B1", "C1", "A2", "C2"}},
        DeliveryCase{"removeLater", [](EventBus& bus, auto, auto, ObserverToken c, auto&) { bus.removeObserver(c); },
                     {"A1", "B1", "A2", "B2"}},
        DeliveryCase{"removeEarlier", [](EventBus& bus, ObserverToken a, auto, auto, auto&) { bus.removeObserver(a); },
                     {"A1", "B1", "C1", "B2", "C2"}},
        DeliveryCase{"addDuring",
                     [](EventBus& bus, auto, auto, auto, std::vector<std::string>& log) {
                       // D is absent from the first post and appears as D2, after C, because it
                       // was registered last. It writes to the log of the test body, which is
                       // still alive at the second post.
                       bus.addObserver(kName, [&log](const Event& e) { log.push_back(tagOf("D", e)); });
                     },
                     {"A1", "B1", "C1", "A2", "B2", "C2", "D2"}},
        DeliveryCase{"nestedPost", [](EventBus& bus, auto, auto, auto, auto&) { bus.post(kName, 9); },
                     {"A1", "B1", "A9", "B9", "C9", "C1", "A2", "B2", "C2"}},
        DeliveryCase{"removeLaterThenNestedPost",
                     [](EventBus& bus, auto, auto, ObserverToken c, auto&) {
                       // The removal counts for both levels: the nested post leaves C out, and so
                       // does the outer one when it resumes, so neither C9 nor C1 appears.
                       bus.removeObserver(c);
                       bus.post(kName, 9);
                     },
                     {"A1", "B1", "A9", "B9", "A2", "B2"}},
        DeliveryCase{"nestedPostThenRemoveLater",
                     [](EventBus& bus, auto, auto, ObserverToken c, auto&) {
                       // Here C is still registered for the nested post and logs C9, but it is
                       // gone before the outer post reaches it, so C1 is missing.
                       bus.post(kName, 9);
                       bus.removeObserver(c);
                     },
                     {"A1", "B1", "A9", "B9", "C9", "A2", "B2"}}),
    [](const auto& info) { return info.param.name; });

struct Point {
  int x, y;
};

// The events are copied out of the callback and read after the posts have returned, so a stored
// copy must keep its payload usable.
TEST(EventBus, PayloadsRoundTrip) {
  EventBus bus;
  std::vector<Event> seen;
  bus.addObserver(kName, [&](const Event& e) { seen.push_back(e); });
  auto shared = std::make_shared<int>(5);
  bus.post(kName, 42);
  bus.post(kName, std::string("recording.m4a"));
  bus.post(kName, Point{3, -4});
  bus.post(kName, shared);
  bus.post(kName);
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& e : seen) EXPECT_EQ(e.name, kName);
  ASSERT_NE(seen[0].objectAs<int>(), nullptr);
  EXPECT_EQ(*seen[0].objectAs<int>(), 42);
  // The type must match exactly: an int payload is not converted, so asking for long gives null.
  EXPECT_EQ(seen[0].objectAs<long>(), nullptr);
  ASSERT_NE(seen[1].objectAs<std::string>(), nullptr);
  EXPECT_EQ(*seen[1].objectAs<std::string>(), "recording.m4a");
  ASSERT_NE(seen[2].objectAs<Point>(), nullptr);
  EXPECT_EQ(seen[2].objectAs<Point>()->x, 3);
  EXPECT_EQ(seen[2].objectAs<Point>()->y, -4);
  ASSERT_NE(seen[3].objectAs<std::shared_ptr<int>>(), nullptr);
  // Equal shared pointers mean the same int object came through, not a copy of its value.
  EXPECT_EQ(*seen[3].objectAs<std::shared_ptr<int>>(), shared);
  EXPECT_FALSE(seen[4].object.has_value());
  EXPECT_EQ(seen[4].objectAs<int>(), nullptr);
}

TEST(EventBus, DeliversOnlyToObserversOfTheName) {
  EventBus bus;
  int started = 0, stopped = 0;
  auto t1 = bus.addObserver("com.velkor.mirel.started", [&](const Event&) { ++started; });
  bus.addObserver("com.velkor.mirel.stopped", [&](const Event&) { ++stopped; });
  bus.post("com.velkor.mirel.started");
  bus.post("com.velkor.mirel.started");
  bus.post("com.velkor.mirel.other");
  EXPECT_EQ(started, 2);
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(bus.observerCount("com.velkor.mirel.started"), 1u);
  bus.removeObserver(t1);
  bus.removeObserver(t1);               // twice: nothing happens
  bus.removeObserver(ObserverToken{});  // never registered
  bus.post("com.velkor.mirel.started");
  EXPECT_EQ(started, 2);
  EXPECT_EQ(bus.observerCount("com.velkor.mirel.started"), 0u);
  EXPECT_EQ(bus.observerCount("com.velkor.mirel.stopped"), 1u);
}

// A throws a standard exception and B a plain int, so delivery has to survive both kinds. C proves
// that the later observer still runs.
TEST(EventBus, ObserverExceptionsAreLoggedAndDeliveryContinues) {
  EventBus bus;
  LogCapture capture;
  std::vector<std::string> log;
  bus.addObserver(kName, [&](const Event&) {
    log.push_back("A");
    throw std::runtime_error("disk full");
  });
  bus.addObserver(kName, [&](const Event&) {
    log.push_back("B");
    throw 7;
  });
  bus.addObserver(kName, [&](const Event&) { log.push_back("C"); });
  EXPECT_NO_THROW(bus.post(kName));
  EXPECT_EQ(log, (std::vector<std::string>{"A", "B", "C"}));
  auto lines = capture.messages("EventBus");
  ASSERT_EQ(lines.size(), 2u);
  // The text of the exception is expected in the first line alone, as an int carries no message;
  // both lines must name the event.
  EXPECT_NE(lines[0].find("disk full"), std::string::npos);
  EXPECT_NE(lines[0].find(kName), std::string::npos);
  EXPECT_NE(lines[1].find(kName), std::string::npos);
  for (const auto& r : capture.records()) {
    if (r.category == "EventBus") {
      EXPECT_EQ(r.level, LogLevel::error);
    }
  }
}

TEST(EventBus, ScopedObserverRemovesAndMayOutliveTheBus) {
  int calls = 0;
  ScopedObserver survivor;
  {
    EventBus bus;
    {
      ScopedObserver scoped(bus, kName, [&](const Event&) { ++calls; });
      bus.post(kName);
      // The move hands over the registration. The emptied source is destroyed at the next brace
      // and must not take the observer off the bus.
      survivor = std::move(scoped);
    }
    bus.post(kName);  // moved, not removed
    EXPECT_EQ(calls, 2);
    // Reset removes the observer at once, so the post that follows leaves the count at 2.
    survivor.reset();
    bus.post(kName);
    EXPECT_EQ(calls, 2);
    // Registers again so that the survivor still holds a live registration when the bus is
    // destroyed first.
    survivor = ScopedObserver(bus, kName, [&](const Event&) { ++calls; });
  }
  // The bus is gone; destroying the observer must not touch it.
}

TEST(EventBus, SharedIsOneInstance) { EXPECT_EQ(&EventBus::shared(), &EventBus::shared()); }

TEST(EventBus, ObserversRunWithoutTheBusLocked) {
  EventBus bus;
  int inner = 0;
  bus.addObserver(kName, [&](const Event&) {
    // Another thread uses the bus while this delivery is in progress; a lock
    // held across the call would deadlock here.
    std::thread other([&] {
      auto t = bus.addObserver("com.velkor.mirel.inner", [&](const Event&) { ++inner; });
      bus.post("com.velkor.mirel.inner");
      bus.removeObserver(t);
    });
    // Joining inside the callback keeps the outer delivery open until the other thread has
    // finished its add, post and remove. It also makes the later read of inner free of a race.
    other.join();
  });
  bus.post(kName);
  EXPECT_EQ(inner, 1);
}

TEST(EventBus, ConcurrentPostsAddsAndRemoves) {
  EventBus bus;
  constexpr int kStable = 4;
  constexpr int kPosters = 4;
  constexpr int kPostsEach = 3000;
  // The vector gets its full size at once because atomics can be neither copied nor moved, which
  // growing it would need.
  std::vector<std::atomic<int>> stableCalls(kStable);
  std::vector<ObserverToken> stableTokens;
  for (int i = 0; i < kStable; ++i) {
    stableTokens.push_back(bus.addObserver(kName, [&, i](const Event& e) {
      if (e.objectAs<int>()) stableCalls[i].fetch_add(1);
    }));
  }
  std::atomic<bool> done{false};
  std::atomic<int> churnCalls{0};
  std::vector<std::thread> churners;
  // Churners add observers (which remove themselves when called) and remove
  // them again, racing the posters.
  for (int t = 0; t < 3; ++t) {
    churners.emplace_back([&] {
      while (!done.load()) {
        // Holds the id of the registration, with 0 meaning that there is nothing to remove. Both
        // sides take the id with exchange(0), so just one of them gets it and removes the
        // observer.
        auto token = std::make_shared<std::atomic<std::uint64_t>>(0);
        auto added = bus.addObserver(kName, [&, token](const Event&) {
          churnCalls.fetch_add(1);
          if (auto id = token->exchange(0)) bus.removeObserver(ObserverToken{id});
        });
        // A poster may call the observer before this store. The callback then finds 0 and removes
        // nothing, and the exchange after the yield does it instead.
        token->store(added.id);
        std::this_thread::yield();
        if (auto id = token->exchange(0)) bus.removeObserver(ObserverToken{id});
      }
    });
  }
  std::latch start(kPosters);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kPostsEach; ++i) bus.post(kName, i);
    });
  }
  for (auto& t : posters) t.join();
  // Set after the posters have joined, so that observers keep coming and going for as long as
  // posts are running.
  done = true;
  for (auto& t : churners) t.join();

  // Each stable observer must see all 4 * 3000 = 12000 posts, whatever the churn around it.
  for (int i = 0; i < kStable; ++i) EXPECT_EQ(stableCalls[i].load(), kPosters * kPostsEach) << "observer " << i;
  // Every churner observer is gone: only the stable ones remain.
  EXPECT_EQ(bus.observerCount(kName), static_cast<std::size_t>(kStable));
  for (auto t : stableTokens) bus.removeObserver(t);
  const int before = churnCalls.load();
  bus.post(kName, 0);
  EXPECT_EQ(churnCalls.load(), before);
  EXPECT_EQ(bus.observerCount(kName), 0u);
}

}  // namespace
}  // namespace mirel::base
