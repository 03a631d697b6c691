#pragma once
// Read bandwidth of this machine, the bound a bandwidth-bound kernel is held
// against: the kernel threads sum a buffer far larger than the caches.
#include <cstddef>

namespace mirel::bench {

// Bytes per second read by `threads` kernel-pool threads (the pool is resized
// to that figure and left so). Median of a few passes over 512 MiB.
double readBandwidth(int threads);

}  // namespace mirel::bench
