/*
 * Copies a captured frame into tightly packed BGRX rows, in one block, row by row or pixel by
 * pixel, depending on its stride and byte order.
 */
#include <cstring>

#include "platform/screen/frame_grabber.h"

namespace mirel::platform::screen {

void copyAsPackedBgrx(const Frame& frame, std::uint8_t* destination) {
  const std::size_t row = static_cast<std::size_t>(frame.width) * 4;
  if (frame.packedBgrx()) {
    std::memcpy(destination, frame.pixels, row * static_cast<std::size_t>(frame.height));
    return;
  }
  for (int y = 0; y < frame.height; ++y) {
    // Stepping by stride on one side and by row on the other leaves any padding behind.
    const std::uint8_t* src = frame.pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.stride);
    std::uint8_t* dst = destination + static_cast<std::size_t>(y) * row;
    if (frame.order == PixelOrder::bgrx) {
      std::memcpy(dst, src, row);
      continue;
    }
    for (int x = 0; x < frame.width; ++x, src += 4, dst += 4) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      dst[3] = src[3];
    }
  }
}

}  // namespace mirel::platform::screen
