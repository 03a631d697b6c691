#pragma once
// Writes BGRX pixels as a baseline JPEG file (libjpeg-turbo, 4:2:0), replacing
// the file atomically. Throws MediaError.
#include <cstdint>
#include <filesystem>

namespace mirel::platform::media {

// `quality` 1...100.
void writeJpeg(const std::uint8_t* bgrx, int width, int height, int stride, int quality,
               const std::filesystem::path& destination);

}  // namespace mirel::platform::media
