#pragma once
// Shared by the player tests: media files made with the ffmpeg CLI, a
// recorder on the null sink's monitor, and a manual main queue pumped
// against real time.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio_player_service.h"
#include "base/manual_main_queue.h"
#include "support/temp_env.h"

namespace mirel::audio::test {

// Made once per test program.
struct MediaFiles {
  std::filesystem::path tone2s;      // 2 s of 440 Hz, AAC in M4A
  std::filesystem::path tone12_5s;   // 12.5 s, AAC in M4A
  std::filesystem::path short03s;    // 0.3 s, AAC in M4A
  std::filesystem::path zeroFrames;  // a WAV with no frames
  std::filesystem::path notAudio;    // a text file
  std::filesystem::path missing;     // does not exist

  static const MediaFiles& get();
  // A fresh copy of `file` that the test may delete.
  static std::filesystem::path copyOf(const std::filesystem::path& file, const std::string& name);
};

// parec on the default sink's monitor: 16 kHz mono float samples.
class MonitorRecorder {
 public:
  MonitorRecorder();
  ~MonitorRecorder();
  std::size_t size() const;
  std::vector<float> samples(std::size_t from, std::size_t to) const;
  // Waits (real time) until `count` samples have come in.
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::jthread reader_;
};

// Amplitude of the `hz` component of x (16 kHz).
double toneAmplitude(const std::vector<float>& x, double hz);
float peak(const std::vector<float>& x);

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the main queue (timers at 100 ms steps) until pred holds, or the
  // real-time deadline passes.
  bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(8));

  std::shared_ptr<base::ManualMainQueue> queue_;
  std::shared_ptr<AudioPlayerService> player_;
};

}  // namespace mirel::audio::test
