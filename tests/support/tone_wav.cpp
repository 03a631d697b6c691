/*
 * Builds the WAV by hand: a 44-byte header whose sizes come from the frame count, then one sine
 * sample per frame, written to both channels.
 */
#include "support/tone_wav.h"

#include <cmath>
#include <cstdint>
#include <fstream>

namespace mirel::test {

void writeToneWav(const std::filesystem::path& path, double hz, double seconds, double amplitude) {
  const int rate = 48000;
  const auto frames = static_cast<std::uint32_t>(rate * seconds);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // A frame is 4 bytes, two 16-bit channels, so one second gives 36 + 48000 * 4 = 192036.
  u32(36 + frames * 4);
  out.write("WAVEfmt ", 8);
  u32(16), u16(1), u16(2), u32(rate), u32(rate * 4), u16(4), u16(16);
  out.write("data", 4);
  u32(frames * 4);
  for (std::uint32_t f = 0; f < frames; ++f) {
    const auto v = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * hz * f / rate));
    u16(static_cast<std::uint16_t>(v)), u16(static_cast<std::uint16_t>(v));
  }
}

}  // namespace mirel::test
