#pragma once
// The waveform line through a rectangle: one point per level, rising from the
// middle by level x 10 of the available amplitude (capped at full), or a flat
// middle line with fewer than two levels.
#include <vector>

namespace mirel::app {

struct WaveformPoint {
  double x = 0, y = 0;
  friend bool operator==(const WaveformPoint&, const WaveformPoint&) = default;
};

std::vector<WaveformPoint> waveformPoints(const std::vector<float>& levels, double width, double height);

}  // namespace mirel::app
