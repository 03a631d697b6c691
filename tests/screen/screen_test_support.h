#pragma once
// Shared by the screen tests: fake grabbers, a service factory over them,
// and ffprobe as the independent reader of the movies we write.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/media/movie_writer.h"
#include "platform/screen/frame_grabber.h"
#include "screen/screen_recording_service.h"

namespace mirel::test {

// The output of a shell command (stdout only).
inline std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

// One "key=value" of ffprobe's default output for a stream or the format.
inline std::string probe(const std::filesystem::path& file, const std::string& select, const std::string& entry) {
  std::string out = commandOutput("ffprobe -v error " + select + " -show_entries " + entry +
                                  " -of default=noprint_wrappers=1:nokey=1 '" + file.string() + "' 2>/dev/null");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline double probeNumber(const std::filesystem::path& file, const std::string& select, const std::string& entry) {
  const std::string text = probe(file, select, entry);
  return text.empty() ? -1 : std::atof(text.c_str());
}

// Frames a decoder actually reads from the first video stream.
inline long countVideoFrames(const std::filesystem::path& file) {
  return std::atol(probe(file, "-count_frames -select_streams v:0", "stream=nb_read_frames").c_str());
}

// A picture that changes on every grab (or stays put when told), with
// optional failures: after `loseConnectionAfter` grabs the display is gone;
// `refuseAll` refuses every picture. `blockStart` holds the grabber's
// creation until released, to keep a start pending.
struct FakeScreen {
  int width = 64;
  int height = 48;
  std::atomic<bool> still{false};
  std::atomic<bool> refuseAll{false};
  std::atomic<long> loseConnectionAfter{-1};
  std::atomic<long> grabs{0};
  std::atomic<int> liveGrabbers{0};

  std::mutex mutex;
  std::condition_variable cv;
  bool holdStart = false;
  bool startReached = false;

  void hold() {
    std::lock_guard lock(mutex);
    holdStart = true;
    startReached = false;
  }
  void waitUntilHeld() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return startReached; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      holdStart = false;
    }
    cv.notify_all();
  }
};

class FakeGrabber final : public platform::screen::FrameGrabber {
 public:
  explicit FakeGrabber(std::shared_ptr<FakeScreen> screen)
      : screen_(std::move(screen)), pixels_(static_cast<std::size_t>(screen_->width * screen_->height * 4)) {
    ++screen_->liveGrabbers;
    frame_ = {pixels_.data(), screen_->width, screen_->height, screen_->width * 4};
  }
  ~FakeGrabber() override { --screen_->liveGrabbers; }
  platform::screen::PixelSize size() const override { return {screen_->width, screen_->height}; }
  const platform::screen::Frame& grab() override {
    using K = platform::screen::ScreenCaptureError::Kind;
    const long n = ++screen_->grabs;
    const long lose = screen_->loseConnectionAfter.load();
    if (lose >= 0 && n > lose) throw platform::screen::ScreenCaptureError(K::connectionLost, "The X display connection was lost");
    if (screen_->refuseAll) throw platform::screen::ScreenCaptureError(K::failed, "refused");
    if (!screen_->still) {
      ++shade_;
      for (std::size_t i = 0; i < pixels_.size(); ++i) pixels_[i] = static_cast<std::uint8_t>(shade_ * 7 + i / 256);
    }
    return frame_;
  }

 private:
  std::shared_ptr<FakeScreen> screen_;
  std::vector<std::uint8_t> pixels_;
  platform::screen::Frame frame_;
  int shade_ = 0;
};

// A capture over the fake screen with the real movie writer and no sound.
inline screen::ScreenRecordingService::Deps fakeServiceDeps(std::shared_ptr<FakeScreen> screen) {
  screen::ScreenRecordingService::Deps deps;
  deps.makeGrabber = [screen]() -> std::unique_ptr<platform::screen::FrameGrabber> {
    {
      std::unique_lock lock(screen->mutex);
      screen->startReached = true;
      screen->cv.notify_all();
      screen->cv.wait(lock, [&] { return !screen->holdStart; });
    }
    return std::make_unique<FakeGrabber>(screen);
  };
  deps.makeWriter = [](const std::filesystem::path& url, platform::media::MovieSettings settings) {
    return std::make_unique<platform::media::MovieWriter>(url, settings);
  };
  return deps;
}

}  // namespace mirel::test
