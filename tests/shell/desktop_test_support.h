#pragma once
// Shared by the desktop tests: an alert presenter that fails the test, a
// writer that plays a tone into a pipe microphone (each test's own
// PipeSource, never the fixture's shared pipe), and a wait for what another
// process does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "audio/alert_presenter.h"
#include "support/pipe_source.h"

namespace mirel::test {

// Polls `done` every 50 ms; false when `limit` passes first.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class NoAlerts : public audio::AlertPresenter {
 public:
  std::size_t present(const audio::AlertRequest& r) override {
    ADD_FAILURE() << "unexpected alert: " << r.message;
    return 0;
  }
};

// Writes a 440 Hz tone (float32, 16 kHz, mono) into the pipe microphone in
// 0.1 s blocks, for `seconds` or until destroyed; or, given samples (not
// empty), those once, the last block padded with zeros. Writes never block for good: a test that gives up while nobody reads
// the FIFO still ends.
class PipeMicrophone {
 public:
  explicit PipeMicrophone(const char* fifo, std::optional<int> seconds = std::nullopt)
      : thread_([this, fifo, seconds] { run(fifo, seconds); }) {}
  PipeMicrophone(const char* fifo, std::vector<float> samples)
      : samples_(std::move(samples)),
        thread_([this, fifo] { run(fifo, std::nullopt); }) {}
  ~PipeMicrophone() {
    stop_ = true;
    thread_.join();
  }
  bool finished() const { return finished_; }
  std::size_t written() const { return written_; }

 private:
  void run(const char* fifo, std::optional<int> seconds) {
    using namespace std::chrono_literals;
    const int fd = ::open(fifo, O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      std::vector<float> block(1600);
      std::size_t n = 0;
      for (int b = 0; !stop_ && (!seconds || b < *seconds * 10); ++b) {
        if (!samples_.empty() && n >= samples_.size()) break;
        for (auto& s : block) {
          s = samples_.empty() ? 0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(n) / 16000))
                               : n < samples_.size() ? samples_[n] : 0.0f;
          ++n;
        }
        const char* p = reinterpret_cast<const char*>(block.data());
        std::size_t left = block.size() * sizeof(float);
        while (left > 0 && !stop_) {
          pollfd out{fd, POLLOUT, 0};
          if (::poll(&out, 1, 100) <= 0) continue;
          const ssize_t w = ::write(fd, p, left);
          if (w < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            break;
          }
          p += w;
          left -= static_cast<std::size_t>(w);
        }
        if (left > 0) break;
        written_ += block.size();
        std::this_thread::sleep_for(100ms);
      }
      ::close(fd);
    }
    finished_ = true;
  }
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::size_t> written_{0};
  const std::vector<float> samples_;  // before thread_, which reads it
  std::thread thread_;
};

}  // namespace mirel::test
