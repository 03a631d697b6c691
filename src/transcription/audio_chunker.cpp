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

}  // namespace

AudioChunker::Cut AudioChunker::findCut(std::span<const float> audio) {
  Cut cut;
  if (audio.size() < kChunkSamples) return cut;
  const float* x = audio.data();
  double total = 0;
  for (std::size_t at = 0; at < kChunkSamples; at += kLevelStride) total += energy(x + at, std::min(kLevelStride, kChunkSamples - at));
  const double level = std::sqrt(total / kChunkSamples);
  if (!(level >= kSilentLevel)) {  // silent, or not numbers at all
    cut.inPause = true;
    return cut;
  }
  const double quiet = kPauseLevelRatio * level;
  const float limit = static_cast<float>(quiet * quiet * kCutFrameSamples);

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
  step.carried = cut.inPause ? std::min(cut.quietBefore, kOverlapSamples) : kOverlapSamples;
  step.carriedRepeatsSpeech = !cut.inPause;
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
