/*
 * Converts between half and single precision by moving sign, exponent and mantissa bits with
 * integer arithmetic. The bulk form asks the processor once whether the vector routine can run,
 * and otherwise converts value by value.
 */
#include "platform/coreml/float16.h"

#include <bit>
#include <cstring>

namespace mirel::platform::coreml {

float halfToFloat(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1fu;
  std::uint32_t mantissa = h & 0x3ffu;
  std::uint32_t bits;
  if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else if (exponent != 0) {
    // The exponent bias goes from 15 to 127, hence 112: 0x3c00 has exponent 15, which becomes 127
    // and gives 0x3f800000, or 1.0.
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // Subnormal: normalise.
    std::uint32_t e = 113;
    // 0x0001 takes ten shifts to reach bit 10, so e falls from 113 to 103 and the result is 2^-24.
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --e;
    }
    bits = sign | (e << 23) | ((mantissa & 0x3ffu) << 13);
  }
  return std::bit_cast<float>(bits);
}

std::uint16_t floatToHalf(float value) {
  const std::uint32_t f = std::bit_cast<std::uint32_t>(value);
  const std::uint16_t sign = static_cast<std::uint16_t>((f >> 16) & 0x8000u);
  const std::uint32_t absBits = f & 0x7fffffffu;
  if (absBits >= 0x7f800000u) {  // infinity or NaN
    return sign | 0x7c00u | (absBits > 0x7f800000u ? 0x200u : 0u);
  }
  if (absBits >= 0x477ff000u) return sign | 0x7c00u;  // rounds past the largest half
  if (absBits < 0x38800000u) {                        // subnormal or zero in half
    if (absBits < 0x33000000u) return sign;           // below half of the smallest subnormal
    const std::uint32_t exponent = absBits >> 23;
    const std::uint32_t mantissa = (absBits & 0x7fffffu) | 0x800000u;
    const std::uint32_t shift = 126 - exponent;  // 14..24
    // 2^-24 has exponent 103, so a shift of 23 brings its leading bit down to 1.
    std::uint32_t half = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
    return sign | static_cast<std::uint16_t>(half);
  }
  std::uint32_t half = ((absBits >> 13) - (112u << 10));
  const std::uint32_t rest = absBits & 0x1fffu;
  // A carry out of the mantissa runs into the exponent and gives the correct next value: 0x3fff
  // becomes 0x4000. It cannot reach infinity here, as such inputs have returned above.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
  return sign | static_cast<std::uint16_t>(half);
}

void halfToFloat(const std::uint16_t* in, float* out, std::size_t count) {
  static const bool f16c = detail::hasF16c();
  if (f16c) return detail::halfToFloatF16c(in, out, count);
  for (std::size_t i = 0; i < count; ++i) out[i] = halfToFloat(in[i]);
}

namespace detail {
bool hasF16c() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // AVX is needed as well, because the bulk routine stores 256-bit registers.
  return __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx");
#else
  return false;
#endif
}
}  // namespace detail

}  // namespace mirel::platform::coreml
