/*
 * Hands out one process-wide mutex, constructed thread-safely on first call.
 */
#include "base/fftw_planner_lock.h"

namespace mirel::base {

std::mutex& fftwPlannerMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace mirel::base
