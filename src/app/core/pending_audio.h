#pragma once
// Speech samples waiting to be cut into five-second chunks, with the
// recording time of each sample: blocks the silence gate drops leave gaps,
// so a chunk's times come from its own first and last samples, not from a
// running sum.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mirel::app {

class PendingAudio {
 public:
  static constexpr std::size_t kChunkSamples = 80000;
  static constexpr double kSampleRate = 16000.0;

  struct Chunk {
    std::vector<float> samples;
    double start = 0;  // recording time of the first sample
    double end = 0;    // just after the last sample
  };

  void reserve(std::size_t samples) { samples_.reserve(samples); }
  // Empties the buffer, keeping its storage.
  void clear();
  // Appends a block whose first sample lies `startSample` samples into the recording.
  void append(std::span<const float> block, std::int64_t startSample);
  std::size_t size() const { return samples_.size(); }
  bool empty() const { return samples_.empty(); }
  const std::vector<float>& samples() const { return samples_; }
  // The first kChunkSamples as a chunk; the rest stays. Nothing when fewer are held.
  std::optional<Chunk> cutChunk();
  // Recording time of the first pending sample.
  std::optional<double> firstSampleTime() const;

 private:
  // A stretch of contiguous recording time starting at `offset` in samples_.
  struct Run {
    std::size_t offset;
    std::int64_t startSample;
  };
  std::int64_t recordingSampleAt(std::size_t index) const;

  std::vector<float> samples_;
  std::vector<Run> runs_;
};

}  // namespace mirel::app
