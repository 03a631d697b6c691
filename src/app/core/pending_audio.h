#pragma once
// Speech samples waiting to be cut into five-second chunks, with the
// recording time of each sample: blocks the silence gate drops leave gaps,
// so a chunk's times come from its own first and last samples, not from a
// running sum.
//
// A chunk ends in the longest pause of its last 2.5 s, so most joins fall
// between sentences or phrases, not in the short gaps between a phrase's
// words; the rest waits for the next chunk, which also hears the pause's
// first part again (up to `kOverlapSamples`): a first word that starts right
// at a chunk's first sample is often misheard. In unbroken speech the cut
// falls on the mark, through a word, so the next chunk starts half a second
// earlier and hears that word whole: its first `overlapSamples` repeat the
// end of the chunk before (on top of its own five seconds), and the words
// they give are dropped once (transcription/overlap_text.h). A chunk's times
// are its own new samples' (after either kind of overlap), so consecutive
// chunks tile the recording.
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
  // Where a cut is looked for: the last 2.5 s before the mark, in 20 ms
  // frames. A sentence's end lies in reach even when the sentence runs past
  // the mark; one second reached only the gaps inside its last phrase.
  static constexpr std::size_t kCutSearchSamples = 40000;
  static constexpr std::size_t kCutFrameSamples = 320;
  // Carried into the next chunk when the cut falls on the mark: one tenth
  // more work for the engine, and room for the word the mark split.
  static constexpr std::size_t kOverlapSamples = 8000;
  // A frame is quiet at -20 dB or more below the chunk's level. The longest
  // run of quiet frames wins: a pause between phrases outlasts the closure
  // of a stop consonant inside a word.
  static constexpr float kPauseLevelRatio = 0.1f;
  // Below this level (-80 dBFS) a chunk holds nothing to split.
  static constexpr float kSilentLevel = 1e-4f;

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

  // Where `audio` (kChunkSamples or more) is best cut: the sample that starts
  // the rest. Inside the longest pause of the search window (the latest of
  // equals; on the mark when that pause reaches it), on the mark when the
  // chunk is silent, else on the mark in speech.
  struct Cut {
    std::size_t at = kChunkSamples;
    bool inPause = false;  // false: on the mark, in speech
    std::size_t quietBefore = 0;  // samples of the pause before `at` (in a pause)
  };
  static Cut findCut(std::span<const float> audio);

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
  // A chunk once kChunkSamples arrived after the overlap, cut by findCut()
  // over those; the rest stays, after the overlap: the last half second
  // when the cut fell in speech, the pause's part before the cut when it fell
  // in a pause.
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
