#pragma once
// Byte counting for a transfer of several files, reported as the completed
// fraction of the matched bytes, at most once per interval after the start
// (and always once at the end), so a fast download does not flood the main
// thread: 120 ms keeps any second, the final report included, at ten or fewer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace mirel::hub {

struct TransferProgress {
  std::uint64_t completedBytes = 0;
  std::uint64_t totalBytes = 0;
  // 0 to 1; 0 while the total is unknown.
  double fraction() const {
    if (totalBytes == 0) return 0;
    return completedBytes >= totalBytes ? 1.0
                                        : static_cast<double>(completedBytes) / static_cast<double>(totalBytes);
  }
};

using ProgressCallback = std::function<void(const TransferProgress&)>;

class ProgressTracker {
 public:
  using Clock = std::chrono::steady_clock;

  ProgressTracker(std::uint64_t totalBytes, ProgressCallback callback,
                  std::chrono::milliseconds interval = std::chrono::milliseconds(120));

  void add(std::uint64_t bytes);
  // Bytes of a file that turned out to be present already.
  void skip(std::uint64_t bytes) { add(bytes); }
  // A file's bytes that will not arrive after all (a retry starts it again).
  void takeBack(std::uint64_t bytes);
  // Reports completion (completed = total) once.
  void finish();
  TransferProgress snapshot() const;

 private:
  void maybeReport(bool force);

  mutable std::mutex mutex_;
  TransferProgress progress_;
  ProgressCallback callback_;
  std::chrono::milliseconds interval_;
  Clock::time_point lastReport_;
  bool finished_ = false;
};

}  // namespace mirel::hub
