/*
 * Lifts the soft descriptor limit to the hard one and reports the value left in force.
 */
#include "base/descriptor_limit.h"

#include <sys/resource.h>

#include "base/logging.h"

namespace mirel::base {

long raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      Logger("Process").error("Could not raise the descriptor limit above %ld", static_cast<long>(before));
      // The failed call changed nothing, so the return value must go back to the old limit.
      limit.rlim_cur = before;
    }
  }
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

}  // namespace mirel::base
