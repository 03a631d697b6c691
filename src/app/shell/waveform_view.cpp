/*
 * Keeps the newest maxSamples levels: the vector grows by appending, then writeIndex_ walks round
 * it overwriting the oldest entry, and orderedLevels undoes the rotation.
 */
#include "app/shell/waveform_view.h"

namespace mirel::app {

void WaveformView::addLevel(float level) {
  if (circularBuffer_.size() < maxSamples) {
    circularBuffer_.push_back(level);
  } else {
    isFull_ = true;
    circularBuffer_[writeIndex_] = level;
    writeIndex_ = (writeIndex_ + 1) % maxSamples;
  }
  changed();
}

void WaveformView::clear() {
  circularBuffer_.clear();
  writeIndex_ = 0;
  isFull_ = false;
  changed();
}

std::vector<float> WaveformView::orderedLevels() const {
  if (!isFull_) return circularBuffer_;
  // Once entries are overwritten, writeIndex_ marks the oldest: after 62 levels it is 2, so
  // entries 2 to 59 come first, then 0 and 1.
  std::vector<float> out(circularBuffer_.begin() + static_cast<std::ptrdiff_t>(writeIndex_), circularBuffer_.end());
  out.insert(out.end(), circularBuffer_.begin(), circularBuffer_.begin() + static_cast<std::ptrdiff_t>(writeIndex_));
  return out;
}

}  // namespace mirel::app
