#pragma once
// Reads one still picture (PNG, JPEG, PPM: whatever FFmpeg decodes) as
// packed BGRX rows. Throws MediaError.
#include <cstdint>
#include <filesystem>
#include <vector>

namespace mirel::platform::media {

struct BgrxImage {
  std::vector<std::uint8_t> pixels;  // width * 4 bytes a row
  int width = 0;
  int height = 0;
};

BgrxImage readImageAsBgrx(const std::filesystem::path& file);

}  // namespace mirel::platform::media
