#pragma once
// How an engine waits for a load already under way in it, so that a second
// ensureModelLoaded or transcribe waits instead of starting a second load:
// it gives its turn up for a growing pause (0.1, 0.2, 0.4, 0.8, then 1 s),
// looks again, and gives up after 600 s.
//
//   LoadWait wait{deps.now, deps.sleep};            // or LoadWait{} for real time
//   wait.untilLoaded(turn, [&] { return isLoading_; }, stop, log_,
//                    [] { return WhisperError::loadTimeout(); });
#include <chrono>
#include <functional>
#include <stop_token>

#include "base/logging.h"
#include "base/task_pool.h"
#include "transcription/engine_turns.h"

namespace mirel::transcription {

struct LoadWait {
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kFirstPause{100};
  static constexpr std::chrono::milliseconds kLongestPause{1000};
  static constexpr std::chrono::seconds kTimeout{600};

  // The monotonic clock and the pause; empty: the real ones. `sleep`
  // returns early when the token is stopped.
  std::function<Clock::time_point()> now;
  std::function<void(Clock::duration, std::stop_token)> sleep;

  // Pauses, without the turn, while `isLoading()` holds (read with the turn
  // held). A stop ends it with base::TaskCancelled; the timeout logs "Timeout
  // waiting for model to load" and throws what `timeoutError()` makes.
  template <class IsLoading, class TimeoutError>
  void untilLoaded(EngineTurns::Turn& turn, IsLoading isLoading, const std::stop_token& stop,
                   const base::Logger& log, TimeoutError timeoutError) const {
    const auto clock = now ? now : std::function<Clock::time_point()>([] { return Clock::now(); });
    const auto start = clock();
    Clock::duration pause = kFirstPause;
    while (isLoading()) {
      if (clock() - start > kTimeout) {
        log.error("Timeout waiting for model to load");
        throw timeoutError();
      }
      turn.yield([&] { sleep ? sleep(pause, stop) : sleepUnlessStopped(pause, stop); });
      base::throwIfStopped(stop);
      pause = std::min<Clock::duration>(pause * 2, kLongestPause);
    }
  }

  // Sleeps for `pause`, or until `stop` is requested.
  static void sleepUnlessStopped(Clock::duration pause, std::stop_token stop);
};

}  // namespace mirel::transcription
