#pragma once
// Turns float audio of any rate and channel count into the working form,
// 16 kHz mono float. Only channel 0 is kept, before resampling.
//
//   AudioConverter live(48000, 2, AudioConverter::Mode::stream);
//   for (each captured block) deliver(live.convert(block.data(), block.frames()));
//
//   AudioConverter file(44100, 1, AudioConverter::Mode::wholeFile);
//   auto out = file.convert(samples.data(), samples.size());
//   auto tail = file.finish();   // out + tail: floor(16000 / 44100 * frames) samples
//
// Stream mode keeps the resampler's state from one block to the next, so the
// blocks form one continuous signal; it never flushes, finish() returns
// nothing. Whole-file mode flushes in finish() and trims or pads the total to
// exactly floor(16000 / inputRate * frames).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace mirel::platform::audio {

inline constexpr double kWorkingSampleRate = 16000.0;

class AudioConverter {
 public:
  enum class Mode { stream, wholeFile };

  // Throws std::invalid_argument for a rate that is not positive and finite
  // or fewer than one channel, std::runtime_error when the resampler cannot
  // be made.
  AudioConverter(double inputRate, int channels, Mode mode);
  ~AudioConverter();
  AudioConverter(AudioConverter&&) noexcept;
  AudioConverter& operator=(AudioConverter&&) noexcept;
  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;

  // `frames` interleaved frames of `channels()` samples each.
  std::vector<float> convert(const float* interleaved, std::size_t frames);
  // Same, appending to `out` (no allocation once `out` has grown).
  void convert(const float* interleaved, std::size_t frames, std::vector<float>& out);

  // Whole-file mode: the flushed remainder. Stream mode: empty, state kept.
  std::vector<float> finish();
  void finish(std::vector<float>& out);

  double inputRate() const { return inputRate_; }
  int channels() const { return channels_; }
  Mode mode() const { return mode_; }
  std::uint64_t framesIn() const { return framesIn_; }
  std::uint64_t samplesOut() const { return samplesOut_; }
  // Output samples the resampler currently holds back (0 when not resampling).
  double delay() const;

 private:
  void resample(const float* mono, std::size_t frames, std::vector<float>& out, bool flush);
  std::uint64_t expectedOutput(std::uint64_t frames) const;

  struct Resampler;
  double inputRate_;
  int channels_;
  Mode mode_;
  std::unique_ptr<Resampler> resampler_;  // absent when the rate is already 16 kHz
  std::vector<float> mono_;
  std::uint64_t framesIn_ = 0;
  std::uint64_t samplesOut_ = 0;
  bool finished_ = false;
};

}  // namespace mirel::platform::audio
