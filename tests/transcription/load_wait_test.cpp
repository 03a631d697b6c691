/*
 * Checks how the wait for a model load paces its looks, gives up and reacts to a stop. Two tests
 * use a clock that advances only when the wait sleeps, so ten minutes pass at once; the last uses
 * real threads to show that the turn is free during a pause.
 */
#include "transcription/load_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/logging.h"

namespace mirel::transcription {
namespace {

using namespace std::chrono_literals;
using Clock = LoadWait::Clock;

// A clock that moves only when the wait sleeps, and a record of the pauses.
struct ScriptedTime {
  Clock::time_point now{};
  std::vector<Clock::duration> pauses;
  // The returned wait keeps a pointer to this object, which must outlive it.
  LoadWait wait() {
    return {[this] { return now; }, [this](Clock::duration pause, std::stop_token) {
              pauses.push_back(pause);
              now += pause;
            }};
  }
};

struct Timeout : std::runtime_error {
  Timeout() : std::runtime_error("timed out") {}
};

TEST(LoadWait, PausesGrowToOneSecondUntilTheLoadEnds) {
  EngineTurns turns;
  auto turn = turns.take();
  ScriptedTime time;
  int looks = 0;
  base::Logger log{"LoadWaitTest"};
  // Seven looks find the load running and cause seven pauses; the eighth ends the wait. Pauses
  // double from 100ms, and the step after 800ms is capped at 1000ms instead of 1600ms.
  time.wait().untilLoaded(turn, [&] { return ++looks <= 7; }, {}, log, [] { return Timeout(); });
  EXPECT_EQ(time.pauses, (std::vector<Clock::duration>{100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms, 1000ms}));
  EXPECT_EQ(looks, 8);

  ScriptedTime idle;
  idle.wait().untilLoaded(turn, [] { return false; }, {}, log, [] { return Timeout(); });
  EXPECT_TRUE(idle.pauses.empty()) << "no load, no pause";
}

TEST(LoadWait, GivesUpAfterTenMinutesWithTheEnginesError) {
  EngineTurns turns;
  auto turn = turns.take();
  ScriptedTime time;
  base::Logger log{"LoadWaitTest"};
  base::LogCapture logs;
  EXPECT_THROW(time.wait().untilLoaded(turn, [] { return true; }, {}, log, [] { return Timeout(); }), Timeout);
  EXPECT_EQ(logs.countContaining("Timeout waiting for model to load"), 1u);
  Clock::duration waited{};
  for (auto p : time.pauses) waited += p;
  // The first four pauses add up to 1.5s and the rest last one second, so the first total past
  // 600s is 600.5s.
  EXPECT_GT(waited, LoadWait::kTimeout);
  EXPECT_LT(waited, LoadWait::kTimeout + 2s);
}

TEST(LoadWait, AStopEndsTheWaitAndTheTurnIsFreeDuringThePause) {
  EngineTurns turns;
  std::stop_source stop;
  std::atomic<bool> loading{true};
  std::promise<void> paused;
  base::Logger log{"LoadWaitTest"};
  auto waiter = std::async(std::launch::async, [&] {
    auto turn = turns.take();
    LoadWait{{}, [&](Clock::duration pause, std::stop_token token) {
               // Can be set once only, so the test also relies on there being a single pause.
               paused.set_value();
               LoadWait::sleepUnlessStopped(10s, token);  // ends early only by the stop
             }}
        .untilLoaded(turn, [&] { return loading.load(); }, stop.get_token(), log, [] { return Timeout(); });
  });
  paused.get_future().wait();
  {
    auto other = turns.take();  // would block forever if the wait kept its turn
  }
  stop.request_stop();
  // The limit is shorter than the 10s pause, so a pause that ignored the stop would fail here.
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready) << "the stop did not end the pause";
  EXPECT_THROW(waiter.get(), base::TaskCancelled);
}

}  // namespace
}  // namespace mirel::transcription
