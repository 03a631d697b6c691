#pragma once
// Constants for unpacking LANES values of BITS bits with a byte shuffle and a
// per-lane shift: lane i (a 32-bit lane) gets the two bytes that hold bits
// [i * BITS, i * BITS + BITS) of a 16-byte window, then shifts them into
// place. Every 128-bit lane of the vector holds the same 16 bytes, so byte
// indices count from the window's start. Data only: shared by the AVX2 and
// AVX-512 kernels.
#include <cstdint>

namespace mirel::ml::cpu {

template <int BITS, int LANES>
struct UnpackTable {
  alignas(64) std::int8_t shuffle[4 * LANES];
  alignas(64) std::int32_t shift[LANES];
  constexpr UnpackTable() : shuffle(), shift() {
    for (int i = 0; i < LANES; ++i) {
      const int bit = i * BITS, byte = bit / 8;
      shuffle[4 * i] = static_cast<std::int8_t>(byte);
      shuffle[4 * i + 1] = byte + 1 < 16 ? static_cast<std::int8_t>(byte + 1) : std::int8_t(-128);  // -128: zero
      shuffle[4 * i + 2] = shuffle[4 * i + 3] = -128;
      shift[i] = bit % 8;
    }
  }
};

}  // namespace mirel::ml::cpu
