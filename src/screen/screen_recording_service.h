#pragma once
// Records the main display and the desktop's sound into one movie file.
// A grab thread takes a picture every 1/frameRate seconds (ticks it cannot
// keep are dropped; a picture identical to the previous one is appended
// again only once a second); the sound comes from the default sink's monitor; one writer
// thread converts, encodes and muxes both, on the monotonic clock that the
// stop reads too. The movie starts at its first picture and lasts until the
// stop. Records once: create, configure, startRecording, stopRecording.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/logging.h"
#include "base/settings_store.h"
#include "platform/media/movie_writer.h"
#include "platform/screen/frame_grabber.h"

namespace mirel::audio {
class CaptureBackend;
}

namespace mirel::screen {

class ScreenRecordingService {
 public:
  using VideoQuality = platform::media::VideoQuality;
  struct Deps {
    std::function<std::unique_ptr<platform::screen::FrameGrabber>()> makeGrabber;
    std::function<std::unique_ptr<platform::media::MovieWriter>(const std::filesystem::path&,
                                                                platform::media::MovieSettings)>
        makeWriter;
    // Null, or a backend that fails, gives a silent sound track.
    std::function<std::unique_ptr<audio::CaptureBackend>()> makeAudioBackend;
  };
  // The X display (under Wayland the ScreenCast portal, its restore token
  // kept in `settings` when given), the FFmpeg writer and PulseAudio.
  static Deps defaultDeps(base::SettingsStore* settings = nullptr);

  explicit ScreenRecordingService(Deps deps = defaultDeps());
  ~ScreenRecordingService();
  ScreenRecordingService(const ScreenRecordingService&) = delete;
  ScreenRecordingService& operator=(const ScreenRecordingService&) = delete;

  // Ignored (with an error line) while recording.
  void configure(std::int64_t frameRate, VideoQuality quality);
  // Blocks until the capture runs (under Wayland, while the desktop asks for
  // consent). Throws ScreenRecordingError (the writer's failures mapped to
  // it), or ScreenCaptureError when there is no display or it was refused.
  void startRecording(const std::filesystem::path& url);
  // Blocks until the file is finished; returns it. Throws ScreenRecordingError
  // (notRecording after the capture ended by itself) or the writer's
  // MediaError. Every thread and stream has ended when it returns.
  std::filesystem::path stopRecording();
  bool isRecording() const;

  // Counters for benchmarks and checks.
  struct Statistics {
    std::int64_t ticks = 0;
    std::int64_t droppedTicks = 0;
    std::int64_t idleFrames = 0;
    std::int64_t queuedFrames = 0;
    std::int64_t droppedFrames = 0;
  };
  Statistics statistics() const;

 private:
  struct Capture;
  base::Logger logger_{"ScreenRecordingService"};
  Deps deps_;
  std::int64_t frameRate_ = 30;
  VideoQuality quality_ = VideoQuality::medium;
  std::shared_ptr<Capture> capture_;
};

}  // namespace mirel::screen
