/*
 * Counts bytes under one mutex and hands copies of the count to a callback, throttled by the time
 * since the last report. Additions pass through the throttle, subtractions stay silent until a
 * later report, and finishing forces one last report past it.
 */
#include "hub/transfer_progress.h"

#include <algorithm>

namespace mirel::hub {

ProgressTracker::ProgressTracker(std::uint64_t totalBytes, ProgressCallback callback,
                                 std::chrono::milliseconds interval)
    : callback_(std::move(callback)), interval_(interval), lastReport_(Clock::now()) {
  progress_.totalBytes = totalBytes;
}

void ProgressTracker::add(std::uint64_t bytes) {
  if (bytes == 0) return;
  {
    std::lock_guard lock(mutex_);
    progress_.completedBytes += bytes;
  }
  maybeReport(false);
}

void ProgressTracker::takeBack(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // Clamped so that the unsigned count stops at 0: taking back 10 from 4 leaves 0 instead of
  // wrapping.
  progress_.completedBytes -= std::min(bytes, progress_.completedBytes);
}

void ProgressTracker::finish() {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    progress_.completedBytes = std::max(progress_.completedBytes, progress_.totalBytes);
    // Nothing to fetch is complete too: report it as one byte of one.
    if (progress_.totalBytes == 0) progress_.totalBytes = progress_.completedBytes = 1;
  }
  maybeReport(true);
}

TransferProgress ProgressTracker::snapshot() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

void ProgressTracker::maybeReport(bool force) {
  if (!callback_) return;
  TransferProgress copy;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (!force && now - lastReport_ < interval_) return;
    lastReport_ = now;
    copy = progress_;
  }
  // Runs with the mutex released, so a callback may call snapshot() without deadlock.
  callback_(copy);
}

}  // namespace mirel::hub
