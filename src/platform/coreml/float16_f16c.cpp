// Built with -mf16c; called only when the CPU has F16C (float16.cpp).
#include "platform/coreml/float16.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace mirel::platform::coreml::detail {

void halfToFloatF16c(const std::uint16_t* in, float* out, std::size_t count) {
  std::size_t i = 0;
#if defined(__F16C__)
  for (; i + 8 <= count; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
#endif
  for (; i < count; ++i) out[i] = halfToFloat(in[i]);
}

}  // namespace mirel::platform::coreml::detail
