#pragma once
// IEEE half precision to and from single precision. The bulk conversion uses
// the CPU's F16C instructions when it has them, else the exact scalar form.
#include <cstddef>
#include <cstdint>

namespace mirel::platform::coreml {

float halfToFloat(std::uint16_t half);
// Rounds to nearest even; overflow gives infinity, NaN stays NaN.
std::uint16_t floatToHalf(float value);
void halfToFloat(const std::uint16_t* in, float* out, std::size_t count);

namespace detail {
bool hasF16c();
void halfToFloatF16c(const std::uint16_t* in, float* out, std::size_t count);
}  // namespace detail

}  // namespace mirel::platform::coreml
