/*
 * Reads a text file whole and hands it on only after a strict UTF-8 check, so a caller gets
 * complete valid text or nothing.
 */
#include "common/utf8_text_file.h"

#include "base/atomic_file.h"

namespace mirel::common {

bool isValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int length = 0;
    char32_t value = 0;
    char32_t least = 0;
    // The lead byte gives the sequence length, the first payload bits and the least value that
    // length may encode. C3 A9 yields (3 << 6) | 0x29 = 0xE9, which passes; C0 80 yields 0, below
    // 0x80, and is refused as overlong.
    if ((c & 0xE0) == 0xC0) {
      length = 2, value = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, value = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, value = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    // A sequence cut short by the end of the input fails here, before the loop could read past it.
    if (i + length > n) return false;
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::optional<std::string> readUtf8TextFile(const std::filesystem::path& file) {
  // Far above any document we ship; a link to a device is never read.
  constexpr std::size_t kMaxBytes = 16u << 20;
  base::FileRead read = base::readRegularFile(file, kMaxBytes);
  if (read.status != base::FileRead::Status::ok || !isValidUtf8(read.bytes)) return std::nullopt;
  return std::move(read.bytes);
}

}  // namespace mirel::common
