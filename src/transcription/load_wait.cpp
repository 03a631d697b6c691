/*
 * A pause that a stop request cuts short, built from a timed wait that nothing ever notifies.
 */
#include "transcription/load_wait.h"

#include <condition_variable>
#include <mutex>

namespace mirel::transcription {

void LoadWait::sleepUnlessStopped(Clock::duration pause, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // The predicate never holds, so a spurious wake-up goes back to waiting.
  cv.wait_for(lock, stop, pause, [] { return false; });
}

}  // namespace mirel::transcription
