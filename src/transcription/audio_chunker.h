#pragma once
// Where speech is cut into chunks for an engine that hears five seconds at a
// time: a recording as it comes, its tail at the stop, and a whole file
// (import, re-transcription) are all cut here, the same way.
//
// A chunk ends in the longest pause of its last 2.5 s, so most joins fall
// between sentences or phrases, not in the short gaps between a phrase's
// words; the rest waits for the next chunk, which also hears the pause's
// first part again (up to `kOverlapSamples`): a first word that starts right
// at a chunk's first sample is often misheard. In unbroken speech the cut
// falls in a short gap near the mark or on the mark, maybe through a word, so
// the next chunk starts half a second earlier and hears that word whole: its
// first `overlapSamples` repeat the end of the chunk before (on top of its
// own new samples), and the two texts are joined where their words agree
// (transcription/overlap_text.h).
//
//   for (const AudioChunker::Piece& p : AudioChunker::split(samples))
//     text = engine.transcribe(samples.subspan(p.begin, p.end - p.begin));
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace mirel::transcription {

class AudioChunker {
 public:
  static constexpr std::size_t kChunkSamples = 80000;
  static constexpr double kSampleRate = 16000.0;
  // Where a cut is looked for: the last 2.5 s before the mark, in 20 ms
  // frames. A sentence's end lies in reach even when the sentence runs past
  // the mark; one second reached only the gaps inside its last phrase.
  static constexpr std::size_t kCutSearchSamples = 40000;
  static constexpr std::size_t kCutFrameSamples = 320;
  // Carried into the next chunk when the cut falls in speech: one tenth more
  // work for the engine, and room for a word the cut split.
  static constexpr std::size_t kOverlapSamples = 8000;
  // In speech the overlap starts in the longest word gap (the latest of
  // equals) between these two distances before the cut, when there is one.
  static constexpr std::size_t kShortestOverlapSamples = 4000;
  static constexpr std::size_t kLongestOverlapSamples = 12000;
  // A frame is quiet at -20 dB or more below the chunk's level. The longest
  // run of quiet frames wins: a pause between phrases outlasts the closure
  // of a stop consonant inside a word.
  static constexpr float kPauseLevelRatio = 0.1f;
  // A quiet stretch shorter than this lies between the words of a phrase, or
  // inside a word (the closure before a stop consonant): no safe join, so
  // speech without a longer pause is cut with the overlap, in the longest
  // such gap of the last half second (most often between two words, so the
  // chunk's last word is whole), else on the mark. Only that close to the
  // mark: chunks of steady speech stay near five seconds.
  static constexpr std::size_t kShortestPauseSamples = 3200;
  static constexpr std::size_t kWordGapSearchSamples = 8000;
  // Below this level (-80 dBFS) a chunk holds nothing to split.
  static constexpr float kSilentLevel = 1e-4f;

  // Where `audio` (kChunkSamples or more) is best cut: the sample that starts
  // the rest. Inside the longest pause of the search window (the latest of
  // equals; on the mark when that pause reaches it), on the mark when the
  // chunk is silent, else (no pause of kShortestPauseSamples) in speech: in
  // the longest gap of the last kWordGapSearchSamples, else on the mark.
  struct Cut {
    std::size_t at = kChunkSamples;
    bool inPause = false;  // false: in speech (a gap between words, or the mark)
    std::size_t quietBefore = 0;  // samples of the pause before `at` (in a pause)
  };
  static Cut findCut(std::span<const float> audio);

  // One chunk out of `pending`, whose first `overlap` samples repeat the end
  // of the chunk before; nothing until kChunkSamples follow them.
  struct Step {
    std::size_t end = 0;      // the chunk is pending[0, end)
    std::size_t carried = 0;  // the next chunk starts at end - carried
    bool carriedRepeatsSpeech = false;  // the carried samples may hold words
  };
  static std::optional<Step> next(std::span<const float> pending, std::size_t overlap);

  // A whole buffer as the chunks a recording of it would have been cut
  // into, the last one its tail. Sample indices into the buffer.
  struct Piece {
    std::size_t begin = 0;  // first sample the engine hears
    std::size_t fresh = 0;  // first sample after the overlap (begin + overlap)
    std::size_t end = 0;    // just after the last sample
    bool overlapRepeatsSpeech = false;
  };
  static std::vector<Piece> split(std::span<const float> samples);
};

}  // namespace mirel::transcription
