/*
 * Exercises a signal whose slots change it in the middle of an emit, handles that are moved or
 * outlive it, and connecting from several threads. Where calls matter, the slots record them in a
 * log or counter that is compared after the emits, which fixes both their order and their number.
 * The re-entry cases share one parameterised body, in which the middle of three slots acts once on
 * the signal or on its neighbours.
 */
#include "base/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace mirel::base {
namespace {

// Three slots A, B, C in connection order; B does something to the signal
// during the first emit. Each case lists the call log of two emits.
struct ReentryCase {
  std::string name;
  // Runs inside slot B and gets the connections of its neighbours, so a case can act on a slot
  // that was already called in this emit (A) or one still to come (C).
  std::function<void(Signal<int>&, Connection& a, Connection& c, std::vector<std::string>& log)> duringB;
  std::vector<std::string> expected;
};

class SignalReentry : public testing::TestWithParam<ReentryCase> {};

TEST_P(SignalReentry, SnapshotRules) {
  const auto& param = GetParam();
  Signal<int> signal;
  std::vector<std::string> log;
  Connection a, b, c;
  bool acted = false;
  a = signal.connect([&](int v) { log.push_back("A" + std::to_string(v)); });
  b = signal.connect([&](int v) {
    log.push_back("B" + std::to_string(v));
    // The flag is set before the action because nestedEmit re-enters this slot; set afterwards,
    // emit(9) would call itself without end.
    if (!acted) {
      acted = true;
      param.duringB(signal, a, c, log);
    }
  });
  c = signal.connect([&](int v) { log.push_back("C" + std::to_string(v)); });
  signal.emit(1);
  signal.emit(2);
  EXPECT_EQ(log, param.expected);
}

// A slot disconnected before its turn is skipped even in the running emit, so C1 is missing, while
// a slot connected during an emit waits for the next one, so D first shows as D2. A nested emit
// runs through A9, B9 and C9 before the outer one goes on to C1.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignalReentry,
    testing::Values(
        ReentryCase{"nothing", [](auto&, auto&, auto&, auto&) {}, {"A1", "B1", "C1", "A2", "B2", "C2"}},
        ReentryCase{"disconnectLater", [](auto&, auto&, Connection& c, auto&) { c.disconnect(); },
                    {"A1", "B1", "A2", "B2"}},
        ReentryCase{"disconnectEarlier", [](auto&, Connection& a, auto&, auto&) { a.disconnect(); },
                    {"A1", "B1", "C1", "B2", "C2"}},
        ReentryCase{"connectNew",
                    [](Signal<int>& s, auto&, auto&, std::vector<std::string>& log) {
                      // The returned connection is dropped and D2 still arrives, so destroying a
                      // plain Connection does not disconnect.
                      s.connect([&log](int v) { log.push_back("D" + std::to_string(v)); });
                    },
                    {"A1", "B1", "C1", "A2", "B2", "C2", "D2"}},
        ReentryCase{"nestedEmit", [](Signal<int>& s, auto&, auto&, auto&) { s.emit(9); },
                    {"A1", "B1", "A9", "B9", "C9", "C1", "A2", "B2", "C2"}},
        ReentryCase{"disconnectAll", [](Signal<int>& s, auto&, auto&, auto&) { s.disconnectAll(); },
                    {"A1", "B1"}}),
    [](const auto& info) { return info.param.name; });

TEST(Signal, SlotDisconnectingItselfRunsOnce) {
  Signal<> signal;
  int calls = 0;
  Connection self;
  self = signal.connect([&] {
    ++calls;
    self.disconnect();
  });
  signal.emit();
  signal.emit();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(self.connected());
  EXPECT_EQ(signal.slotCount(), 0u);
}

TEST(Signal, ArgumentsReachEverySlot) {
  Signal<const std::string&, int> signal;
  std::vector<std::string> seen;
  auto c1 = signal.connect([&](const std::string& s, int n) { seen.push_back(s + std::to_string(n)); });
  auto c2 = signal.connect([&](const std::string& s, int n) { seen.push_back(std::to_string(n) + s); });
  signal.emit("x", 4);
  signal("y", 5);  // the call form, for code that sees Qt's emit macro
  EXPECT_EQ(seen, (std::vector<std::string>{"x4", "4x", "y5", "5y"}));
}

TEST(Signal, ScopedConnectionDisconnectsAndMoves) {
  Signal<> signal;
  int calls = 0;
  {
    // Lives one block longer than inner, which tells the destructor of a moved-from handle (no
    // effect) apart from that of the owner (disconnects).
    ScopedConnection outer;
    {
      ScopedConnection inner = signal.connect([&] { ++calls; });
      EXPECT_TRUE(inner.connected());
      outer = std::move(inner);
    }
    signal.emit();  // still connected: ownership moved out
    EXPECT_EQ(calls, 1);
  }
  signal.emit();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(signal.slotCount(), 0u);

  ScopedConnection kept = signal.connect([&] { ++calls; });
  // After release() the scoped handle owns nothing, so moving and destroying it leaves the slot in
  // place and calls goes from 1 to 2.
  Connection released = kept.release();
  { ScopedConnection gone = std::move(kept); }
  signal.emit();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(released.connected());
}

TEST(Signal, ConnectionOutlivingSignalIsHarmless) {
  Connection c;
  ScopedConnection scoped;
  {
    Signal<int> signal;
    c = signal.connect([](int) {});
    scoped = signal.connect([](int) {});
    EXPECT_TRUE(c.connected());
  }
  EXPECT_FALSE(c.connected());
  EXPECT_FALSE(scoped.connected());
  c.disconnect();
}

TEST(Signal, SlotMayDestroyTheSignal) {
  auto signal = std::make_unique<Signal<>>();
  std::vector<std::string> log;
  signal->connect([&] {
    log.push_back("A");
    // Destroys the signal while its emit() is still on the stack; the emit has to end there, with
    // B never called.
    signal.reset();
  });
  signal->connect([&] { log.push_back("B"); });
  signal->emit();
  EXPECT_EQ(signal, nullptr);
  EXPECT_EQ(log, std::vector<std::string>{"A"});
}

TEST(Signal, ConcurrentConnectDisconnectWhileEmitting) {
  Signal<int> signal;
  std::atomic<long> stableSum{0};
  auto stable = signal.connect([&](int v) { stableSum += v; });
  std::atomic<bool> done{false};
  std::vector<std::thread> churners;
  for (int t = 0; t < 3; ++t) {
    churners.emplace_back([&] {
      while (!done.load()) {
        ScopedConnection c = signal.connect([](int) {});
        std::this_thread::yield();
      }
    });
  }
  constexpr int kEmits = 20000;
  for (int i = 0; i < kEmits; ++i) signal.emit(1);
  // Set only after the last emit, so the churn overlaps the whole loop. Once joined, the churners'
  // scoped connections are gone and only the stable slot is left.
  done = true;
  for (auto& t : churners) t.join();
  EXPECT_EQ(stableSum.load(), kEmits);
  EXPECT_EQ(signal.slotCount(), 1u);
}

}  // namespace
}  // namespace mirel::base
