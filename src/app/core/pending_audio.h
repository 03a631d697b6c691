#pragma once
// Speech samples waiting to be cut into five-second chunks, with the
// recording time of each sample: blocks the silence gate drops leave gaps,
// so a chunk's times come from its own first and last samples, not from a
// running sum. Where a chunk ends and how much of it the next one hears
// again is the shared chunker's choice (transcription/audio_chunker.h); a
// chunk's times are its own new samples' (after the overlap), so
// consecutive chunks tile the recording.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "transcription/audio_chunker.h"

namespace mirel::app {

class PendingAudio {
 public:
  using Chunker = transcription::AudioChunker;
  static constexpr std::size_t kChunkSamples = Chunker::kChunkSamples;
  static constexpr double kSampleRate = Chunker::kSampleRate;
  static constexpr std::size_t kCutSearchSamples = Chunker::kCutSearchSamples;
  static constexpr std::size_t kCutFrameSamples = Chunker::kCutFrameSamples;
  static constexpr std::size_t kOverlapSamples = Chunker::kOverlapSamples;

  struct Chunk {
    std::vector<float> samples;
    // Leading samples that repeat the end of the chunk before.
    std::size_t overlapSamples = 0;
    // Whether they may hold words (a cut on the mark in speech) rather than
    // only the quiet before a join in a pause.
    bool overlapRepeatsSpeech = false;
    double start = 0;  // recording time of the first sample after the overlap
    double end = 0;    // just after the last sample
  };

  using Cut = Chunker::Cut;
  static Cut findCut(std::span<const float> audio) { return Chunker::findCut(audio); }

  void reserve(std::size_t samples) { samples_.reserve(samples); }
  // Empties the buffer, keeping its storage.
  void clear();
  // Appends a block whose first sample lies `startSample` samples into the recording.
  void append(std::span<const float> block, std::int64_t startSample);
  std::size_t size() const { return samples_.size(); }
  bool empty() const { return samples_.empty(); }
  const std::vector<float>& samples() const { return samples_; }
  // Leading pending samples that repeat the end of the last chunk.
  std::size_t overlapSamples() const { return overlap_; }
  bool overlapRepeatsSpeech() const { return overlapRepeatsSpeech_; }
  // Whether anything arrived after the last chunk.
  bool holdsNewAudio() const { return samples_.size() > overlap_; }
  // A chunk once kChunkSamples arrived after the overlap, cut by the
  // chunker; the rest stays, after what the next chunk hears again.
  std::optional<Chunk> cutChunk();
  // Everything held, as the last chunk of a stopped recording; nothing when
  // no new audio arrived after the last chunk.
  std::optional<Chunk> tail() const;
  // Recording time of the first pending sample that is not overlap.
  std::optional<double> firstSampleTime() const;

 private:
  // A stretch of contiguous recording time starting at `offset` in samples_.
  struct Run {
    std::size_t offset;
    std::int64_t startSample;
  };
  std::int64_t recordingSampleAt(std::size_t index) const;
  void dropFront(std::size_t count);

  std::vector<float> samples_;
  std::vector<Run> runs_;
  std::size_t overlap_ = 0;
  bool overlapRepeatsSpeech_ = false;
};

}  // namespace mirel::app
