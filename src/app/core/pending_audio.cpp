#include "app/core/pending_audio.h"

#include <algorithm>
#include <cmath>

namespace mirel::app {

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

PendingAudio::Cut PendingAudio::findCut(std::span<const float> audio) {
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
  std::size_t bestStart = 0, bestLength = 0, runStart = 0, runLength = 0;
  for (std::size_t f = 0; f < kFrames; ++f) {
    if (energy(search + f * kCutFrameSamples, kCutFrameSamples) <= limit) {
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
  if (bestLength == 0) return cut;
  cut.inPause = true;
  const std::size_t pauseStart = kChunkSamples - kCutSearchSamples + bestStart * kCutFrameSamples;
  if (bestStart + bestLength < kFrames) cut.at = pauseStart + bestLength * kCutFrameSamples / 2;
  cut.quietBefore = cut.at - pauseStart;
  return cut;
}

void PendingAudio::clear() {
  samples_.clear();
  runs_.clear();
  overlap_ = 0;
  overlapRepeatsSpeech_ = false;
}

void PendingAudio::append(std::span<const float> block, std::int64_t startSample) {
  if (block.empty()) return;
  const std::size_t offset = samples_.size();
  const bool continues = !runs_.empty() && runs_.back().startSample + static_cast<std::int64_t>(offset - runs_.back().offset) == startSample;
  if (!continues) runs_.push_back({offset, startSample});
  samples_.insert(samples_.end(), block.begin(), block.end());
}

std::int64_t PendingAudio::recordingSampleAt(std::size_t index) const {
  auto it = std::upper_bound(runs_.begin(), runs_.end(), index,
                             [](std::size_t i, const Run& run) { return i < run.offset; });
  const Run& run = *(it - 1);
  return run.startSample + static_cast<std::int64_t>(index - run.offset);
}

void PendingAudio::dropFront(std::size_t count) {
  std::vector<Run> rest;
  if (samples_.size() > count) rest.push_back({0, recordingSampleAt(count)});
  for (const Run& run : runs_) {
    if (run.offset > count) rest.push_back({run.offset - count, run.startSample});
  }
  runs_ = std::move(rest);
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count));
}

std::optional<PendingAudio::Chunk> PendingAudio::cutChunk() {
  if (samples_.size() < overlap_ + kChunkSamples) return std::nullopt;
  const Cut cut = findCut(std::span<const float>(samples_.data() + overlap_, kChunkSamples));
  const std::size_t at = overlap_ + cut.at;
  Chunk chunk;
  chunk.samples.assign(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(at));
  chunk.overlapSamples = overlap_;
  chunk.overlapRepeatsSpeech = overlapRepeatsSpeech_;
  chunk.start = static_cast<double>(recordingSampleAt(overlap_)) / kSampleRate;
  chunk.end = static_cast<double>(recordingSampleAt(at - 1) + 1) / kSampleRate;
  const std::size_t carried = cut.inPause ? std::min(cut.quietBefore, kOverlapSamples) : kOverlapSamples;
  dropFront(at - carried);
  overlap_ = carried;
  overlapRepeatsSpeech_ = !cut.inPause;
  return chunk;
}

std::optional<PendingAudio::Chunk> PendingAudio::tail() const {
  if (!holdsNewAudio()) return std::nullopt;
  Chunk chunk;
  chunk.samples = samples_;
  chunk.overlapSamples = overlap_;
  chunk.overlapRepeatsSpeech = overlapRepeatsSpeech_;
  chunk.start = static_cast<double>(recordingSampleAt(overlap_)) / kSampleRate;
  chunk.end = static_cast<double>(recordingSampleAt(samples_.size() - 1) + 1) / kSampleRate;
  return chunk;
}

std::optional<double> PendingAudio::firstSampleTime() const {
  if (!holdsNewAudio()) return std::nullopt;
  return static_cast<double>(recordingSampleAt(overlap_)) / kSampleRate;
}

}  // namespace mirel::app
