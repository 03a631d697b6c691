/*
 * Spreads the levels evenly across the width as points, with y growing downwards, so a higher
 * level gets a smaller y.
 */
#include "app/shell/waveform_shape.h"

#include <algorithm>

namespace mirel::app {

std::vector<WaveformPoint> waveformPoints(const std::vector<float>& levels, double width, double height) {
  const double midY = height * 0.5;
  const std::size_t n = levels.size();
  if (n < 2) return {{0, midY}, {width, midY}};
  const double step = width / static_cast<double>(n - 1);
  const double amplitude = height * 0.5 - 4;
  std::vector<WaveformPoint> points;
  points.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // With height 40 the amplitude is 16: level 0.05 gives rise 0.5 and y = 20 - 8 = 12, and from
    // level 0.1 up y stays at 4.
    const double rise = std::min(static_cast<double>(levels[i]) * 10.0, 1.0);
    points.push_back({static_cast<double>(i) * step, midY - amplitude * rise});
  }
  return points;
}

}  // namespace mirel::app
