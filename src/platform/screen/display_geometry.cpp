/*
 * Turns display measures into a whole scale factor and an encoder-ready picture size.
 */
#include "platform/screen/display_geometry.h"

#include <algorithm>

namespace mirel::platform::screen {

int scaleFactor(int pixelWidth, int pointWidth) {
  if (pointWidth <= 0) return 1;
  return std::max(1, pixelWidth / pointWidth);
}

PixelSize encodedSize(double pointWidth, double pointHeight, int scale) {
  double w = pointWidth * scale;
  double h = pointHeight * scale;
  // 5120 x 2880 gives 1.25 and becomes 4096 x 2304; at 1 or less only the rounding applies.
  const double m = std::max(w / 4096.0, h / 2304.0);
  if (m > 1) {
    w /= m;
    h /= m;
  }
  const int iw = static_cast<int>(w);
  const int ih = static_cast<int>(h);
  return {iw - iw % 2, ih - ih % 2};
}

}  // namespace mirel::platform::screen
