#include "app/core/pending_audio.h"

#include <algorithm>

namespace mirel::app {

void PendingAudio::clear() {
  samples_.clear();
  runs_.clear();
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

std::optional<PendingAudio::Chunk> PendingAudio::cutChunk() {
  if (samples_.size() < kChunkSamples) return std::nullopt;
  Chunk chunk;
  chunk.samples.assign(samples_.begin(), samples_.begin() + kChunkSamples);
  chunk.start = static_cast<double>(recordingSampleAt(0)) / kSampleRate;
  chunk.end = static_cast<double>(recordingSampleAt(kChunkSamples - 1) + 1) / kSampleRate;

  std::vector<Run> rest;
  if (samples_.size() > kChunkSamples) rest.push_back({0, recordingSampleAt(kChunkSamples)});
  for (const Run& run : runs_) {
    if (run.offset > kChunkSamples) rest.push_back({run.offset - kChunkSamples, run.startSample});
  }
  runs_ = std::move(rest);
  samples_.erase(samples_.begin(), samples_.begin() + kChunkSamples);
  return chunk;
}

std::optional<double> PendingAudio::firstSampleTime() const {
  if (samples_.empty()) return std::nullopt;
  return static_cast<double>(runs_.front().startSample) / kSampleRate;
}

}  // namespace mirel::app
