#include "transcription/audio_chunker.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace mirel::transcription {

namespace {

// The chunk's level is summed a second at a time, which keeps the float sum
// of a loud chunk accurate.
constexpr std::size_t kLevelStride = 16000;

// Sum of squares, in four lanes so the compiler can keep them in registers.
float energy(const float* x, std::size_t n) {
  float a = 0, b = 0, c = 0, d = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    a += x[i] * x[i];
    b += x[i + 1] * x[i + 1];
    c += x[i + 2] * x[i + 2];
    d += x[i + 3] * x[i + 3];
  }
  for (; i < n; ++i) a += x[i] * x[i];
  return (a + b) + (c + d);
}

// The most energy a quiet frame holds in a chunk of `audio`; nothing when the
// chunk is silent (or not numbers at all).
std::optional<float> quietFrameLimit(std::span<const float> audio) {
  constexpr std::size_t n = AudioChunker::kChunkSamples;
  double total = 0;
  for (std::size_t at = 0; at < n; at += kLevelStride) total += energy(audio.data() + at, std::min(kLevelStride, n - at));
  const double level = std::sqrt(total / n);
  if (!(level >= AudioChunker::kSilentLevel)) return std::nullopt;
  const double quiet = AudioChunker::kPauseLevelRatio * level;
  return static_cast<float>(quiet * quiet * AudioChunker::kCutFrameSamples);
}

}  // namespace

AudioChunker::Cut AudioChunker::findCut(std::span<const float> audio) {
  Cut cut;
  if (audio.size() < kChunkSamples) return cut;
  const float* x = audio.data();
  const std::optional<float> quietLimit = quietFrameLimit(audio);
  if (!quietLimit) {
    cut.inPause = true;
    return cut;
  }
  const float limit = *quietLimit;

  constexpr std::size_t kFrames = kCutSearchSamples / kCutFrameSamples;
  const float* search = x + (kChunkSamples - kCutSearchSamples);
  std::array<bool, kFrames> quietFrame{};
  // The longest run of quiet frames (the latest of equals).
  auto longestRun = [&](std::size_t from, std::size_t& bestStart, std::size_t& bestLength) {
    bestStart = 0;
    bestLength = 0;
    std::size_t runStart = 0, runLength = 0;
    for (std::size_t f = from; f < kFrames; ++f) {
      if (quietFrame[f]) {
        if (runLength == 0) runStart = f;
        ++runLength;
        if (runLength >= bestLength) {
          bestLength = runLength;
          bestStart = runStart;
        }
      } else {
        runLength = 0;
      }
    }
  };
  for (std::size_t f = 0; f < kFrames; ++f) quietFrame[f] = energy(search + f * kCutFrameSamples, kCutFrameSamples) <= limit;
  std::size_t bestStart = 0, bestLength = 0;
  longestRun(0, bestStart, bestLength);
  const std::size_t searchStart = kChunkSamples - kCutSearchSamples;
  if (bestLength * kCutFrameSamples < kShortestPauseSamples) {
    // Steady speech: in the longest gap just before the mark, most likely
    // between two words, else on the mark; the overlap follows either way.
    longestRun(kFrames - kWordGapSearchSamples / kCutFrameSamples, bestStart, bestLength);
    if (bestLength > 0) cut.at = searchStart + bestStart * kCutFrameSamples + bestLength * kCutFrameSamples / 2;
    return cut;
  }
  cut.inPause = true;
  const std::size_t pauseStart = searchStart + bestStart * kCutFrameSamples;
  if (bestStart + bestLength < kFrames) cut.at = pauseStart + bestLength * kCutFrameSamples / 2;
  cut.quietBefore = cut.at - pauseStart;
  return cut;
}

std::optional<AudioChunker::Step> AudioChunker::next(std::span<const float> pending, std::size_t overlap) {
  if (pending.size() < overlap + kChunkSamples) return std::nullopt;
  const Cut cut = findCut(pending.subspan(overlap, kChunkSamples));
  Step step;
  step.end = overlap + cut.at;
  step.carriedRepeatsSpeech = !cut.inPause;
  if (cut.inPause) {
    step.carried = std::min(cut.quietBefore, kOverlapSamples);
    return step;
  }
  step.carried = kOverlapSamples;
  // In speech the next chunk starts in the gap before a word, when one lies
  // near half a second before the cut: a word cut at a chunk's first sample
  // comes out as a wrong word, which no join can place.
  const auto limit = quietFrameLimit(pending.subspan(overlap, kChunkSamples));
  if (!limit) return step;
  std::size_t bestStart = 0, bestLength = 0, runStart = 0, runLength = 0;
  const std::size_t from = step.end - kLongestOverlapSamples, to = step.end - kShortestOverlapSamples;
  for (std::size_t at = from; at + kCutFrameSamples <= to; at += kCutFrameSamples) {
    if (energy(pending.data() + at, kCutFrameSamples) <= *limit) {
      if (runLength == 0) runStart = at;
      runLength += kCutFrameSamples;
      if (runLength >= bestLength) {
        bestLength = runLength;
        bestStart = runStart;
      }
    } else {
      runLength = 0;
    }
  }
  if (bestLength > 0) step.carried = step.end - (bestStart + bestLength / 2);
  return step;
}

std::vector<AudioChunker::Piece> AudioChunker::split(std::span<const float> samples) {
  std::vector<Piece> pieces;
  std::size_t begin = 0, overlap = 0;
  bool repeatsSpeech = false;
  while (auto step = next(samples.subspan(begin), overlap)) {
    pieces.push_back({begin, begin + overlap, begin + step->end, repeatsSpeech});
    begin += step->end - step->carried;
    overlap = step->carried;
    repeatsSpeech = step->carriedRepeatsSpeech;
  }
  // The tail, when anything follows the last chunk.
  if (samples.size() > begin + overlap) pieces.push_back({begin, begin + overlap, samples.size(), repeatsSpeech});
  return pieces;
}

}  // namespace mirel::transcription
