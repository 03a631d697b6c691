#pragma once
// Pixel sizes of screen captures. X11 has no points, so the capture side
// always passes scale 1; the rule stays whole for any scale.
namespace mirel::platform::screen {

struct PixelSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// Pixel width over point width, as an integer division; a width of 0 points
// (no usable display mode) counts as 1.
int scaleFactor(int pixelWidth, int pointWidth);

// The size a movie is encoded at: the display's points times the scale,
// shrunk to fit 4096 x 2304 keeping its aspect ratio, then rounded down to
// even (the encoder's 4:2:0 sampling needs even sides).
PixelSize encodedSize(double pointWidth, double pointHeight, int scale);

}  // namespace mirel::platform::screen
