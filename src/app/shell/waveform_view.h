#pragma once
// The overlay's level history: a ring of the last 60 audio levels, written in
// place once full, read oldest first when the waveform is drawn.
#include <cstddef>
#include <vector>

#include "base/signal.h"

namespace mirel::app {

class WaveformView {
 public:
  static constexpr std::size_t maxSamples = 60;

  void addLevel(float level);
  // Empties the buffer (one change).
  void clear();
  std::vector<float> orderedLevels() const;

  const std::vector<float>& circularBuffer() const { return circularBuffer_; }
  std::size_t writeIndex() const { return writeIndex_; }
  bool isFull() const { return isFull_; }

  // Once per addLevel and clear.
  base::Signal<> changed;

 private:
  std::vector<float> circularBuffer_;
  std::size_t writeIndex_ = 0;
  bool isFull_ = false;
};

}  // namespace mirel::app
