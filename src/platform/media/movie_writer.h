#pragma once
// Writes a screen movie: H.264 (libx264) video converted from BGRX frames
// and AAC (FFmpeg's native encoder) 48 kHz stereo sound, in a QuickTime
// container whatever the file's extension.
//
//   MovieWriter writer(folder / "recording_001.mp4", settings);   // throws MovieWriterError
//   writer.appendVideo(pixels, stride, micros);    // movie time of the frame
//   writer.appendAudio(interleaved, frames, micros);
//   writer.finish(endMicros);                       // renamed into place
//
// The file is written as ".recording_001.mp4.tmp-<hex>" beside the
// destination, in fragments of at most a second, so a process killed while
// writing leaves a temporary file that plays up to its last fragment (see
// finishInterruptedMovie). A writer destroyed without finish() removes it.
// One thread at a time.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/media/media_error.h"

namespace mirel::platform::media {

enum class VideoQuality { low, medium, high };

// Average video bit rate: 2, 5 or 10 Mbit/s.
std::int64_t averageBitRate(VideoQuality quality);

class MovieWriterError : public MediaError {
 public:
  // Which step of opening failed; `write` covers everything after it.
  enum class Step { videoEncoderMissing, videoEncoder, audioEncoder, header, write };
  MovieWriterError(Step step, const std::string& message) : MediaError(message), step_(step) {}
  Step step() const { return step_; }

 private:
  Step step_;
};

struct MovieSettings {
  int sourceWidth = 0;   // the BGRX frames handed in
  int sourceHeight = 0;
  int encodedWidth = 0;  // even; the frames are scaled to it
  int encodedHeight = 0;
  int frameRate = 30;
  VideoQuality quality = VideoQuality::medium;
};

class MovieWriter {
 public:
  static constexpr int kAudioRate = 48000;
  static constexpr int kAudioChannels = 2;
  static constexpr std::int64_t kAudioBitRate = 128000;

  // Opens both encoders and writes the header. Throws MovieWriterError.
  MovieWriter(std::filesystem::path destination, MovieSettings settings);
  ~MovieWriter();
  MovieWriter(const MovieWriter&) = delete;
  MovieWriter& operator=(const MovieWriter&) = delete;

  // One frame shown from `micros` (movie time) until the next one. Frames
  // not later than the previous one are dropped. Throws MovieWriterError.
  void appendVideo(const std::uint8_t* bgrx, int stride, std::int64_t micros);
  // Interleaved float stereo at 48 kHz whose first frame plays at `micros`.
  // A gap before it is filled with silence; sound overlapping what was
  // already written is cut. Throws MovieWriterError.
  void appendAudio(const float* interleaved, std::size_t frames, std::int64_t micros);
  // Shows the last frame until `endMicros`, fills the sound with silence up
  // to it, writes the trailer and moves the file into place. Throws
  // MovieWriterError; the temporary file stays then.
  void finish(std::int64_t endMicros);

  bool hasVideo() const;
  // Movie time of the last frame appended (0 before any).
  std::int64_t lastVideoMicros() const;
  std::int64_t videoFrameCount() const;
  const std::filesystem::path& temporaryPath() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A movie whose writer was killed: the temporary file cut after its last
// complete top-level box (a fragment never half there) and renamed to
// `destination`. Returns false, touching nothing, when the file holds no
// complete fragment. Throws MediaError on an I/O failure, and while a live
// writer still holds the file.
bool finishInterruptedMovie(const std::filesystem::path& temporary, const std::filesystem::path& destination);

}  // namespace mirel::platform::media
