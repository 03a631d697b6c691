/*
 * Buffers samples back to back while a list of runs remembers where in the recording each stretch
 * came from. Appending extends or adds a run, cutting copies out a chunk and drops its front, and
 * times are looked up through the runs. While samples are held, the first run has offset 0 and
 * offsets rise.
 */
#include "app/core/pending_audio.h"

#include <algorithm>

namespace mirel::app {

void PendingAudio::clear() {
  samples_.clear();
  runs_.clear();
  overlap_ = 0;
  overlapRepeatsSpeech_ = false;
}

void PendingAudio::append(std::span<const float> block, std::int64_t startSample) {
  if (block.empty()) return;
  const std::size_t offset = samples_.size();
  // The last run continues only if the block starts exactly where it ends: a run at 1000 holding
  // 160 samples accepts 1160, while 1500 opens a new run.
  const bool continues = !runs_.empty() && runs_.back().startSample + static_cast<std::int64_t>(offset - runs_.back().offset) == startSample;
  if (!continues) runs_.push_back({offset, startSample});
  samples_.insert(samples_.end(), block.begin(), block.end());
}

// Needs a non-empty buffer. Finds the last run starting at or before the index: with runs {0,
// 1000} and {500, 4000}, index 620 gives 4120.
std::int64_t PendingAudio::recordingSampleAt(std::size_t index) const {
  auto it = std::upper_bound(runs_.begin(), runs_.end(), index,
                             [](std::size_t i, const Run& run) { return i < run.offset; });
  const Run& run = *(it - 1);
  return run.startSample + static_cast<std::int64_t>(index - run.offset);
}

void PendingAudio::dropFront(std::size_t count) {
  std::vector<Run> rest;
  // Must read the old runs before they are replaced. Dropping 300 of 800 samples from those runs
  // leaves {0, 1300} and {200, 4000}; a run starting exactly at the cut is already covered by this
  // entry.
  if (samples_.size() > count) rest.push_back({0, recordingSampleAt(count)});
  for (const Run& run : runs_) {
    if (run.offset > count) rest.push_back({run.offset - count, run.startSample});
  }
  runs_ = std::move(rest);
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count));
}

std::optional<PendingAudio::Chunk> PendingAudio::cutChunk() {
  const auto step = Chunker::next(samples_, overlap_);
  if (!step) return std::nullopt;
  Chunk chunk;
  chunk.samples.assign(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(step->end));
  chunk.overlapSamples = overlap_;
  chunk.overlapRepeatsSpeech = overlapRepeatsSpeech_;
  chunk.start = static_cast<double>(recordingSampleAt(overlap_)) / kSampleRate;
  // Looks up the last sample and adds one, because the index after it may lie beyond a gap or past
  // the buffer.
  chunk.end = static_cast<double>(recordingSampleAt(step->end - 1) + 1) / kSampleRate;
  // Comes after the copy and the time lookups, whose indices refer to the undropped buffer. The
  // carried samples stay in front as the next overlap.
  dropFront(step->end - step->carried);
  overlap_ = step->carried;
  overlapRepeatsSpeech_ = step->carriedRepeatsSpeech;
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
