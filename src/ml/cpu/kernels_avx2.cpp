// The kernels with AVX2 and FMA (built with -mavx2 -mfma; only called when the
// CPU has both).
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ml/cpu/kernels.h"
#include "ml/cpu/unpack_table.h"

namespace mirel::ml::cpu {
namespace {

// Eight-lane float operations, defined ahead of the kernels_body.inc include; the AVX-512 kernels
// include the same body after a 16-lane V of their own.
struct V {
  static constexpr int W = 8;
  using F = __m256;
  static F zero() { return _mm256_setzero_ps(); }
  static F set1(float a) { return _mm256_set1_ps(a); }
  static F load(const float* p) { return _mm256_loadu_ps(p); }
  // Reads 16 bytes, eight halves; the widening is exact.
  static F loadHalf(const std::uint16_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
  static void store(float* p, F a) { _mm256_storeu_ps(p, a); }
  static F fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
  static F add(F a, F b) { return _mm256_add_ps(a, b); }
  static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F max(F a, F b) { return _mm256_max_ps(a, b); }
  static F div(F a, F b) { return _mm256_div_ps(a, b); }
  // -0.0f has only the sign bit set, so the and-not clears the sign and leaves the magnitude bits
  // alone.
  static F abs(F a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
  // blendv takes its second operand where the mask is set, hence b before a. The ordered compare
  // is false for -0.0 and NaN, so those lanes get b.
  static F whereNegative(F x, F a, F b) { return _mm256_blendv_ps(b, a, _mm256_cmp_ps(x, zero(), _CMP_LT_OQ)); }
  // Folds 8 lanes to 4, 2, then 1, adding lanes as ((0+4)+(2+6)) + ((1+5)+(3+7)); rounding can
  // therefore differ from a left-to-right sum.
  static float hsum(F a) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
  }
  static float hmax(F a) {
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    s = _mm_max_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
  }
  // exp to about 2 ulp (Cephes' polynomial); below -87.3 it is 0.
  static F exp(F x) {
    // Taken before the clamp, which would hide which lanes were below the limit.
    const F tooSmall = _mm256_cmp_ps(x, _mm256_set1_ps(-87.3f), _CMP_LT_OQ);
    // The clamp keeps n in [-126, 127]: 88.37 * 1.4427 is about 127.49 and rounds to 127, so the
    // exponent field built below stays within 1 to 254.
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.3f)), _mm256_set1_ps(88.37f));
    const F n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // Subtracts n * ln 2 in two parts. 0.693359375 is 355/512, short enough that n times it is
    // exact; the second constant corrects the remainder, leaving |x| at about 0.35 or less.
    x = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    x = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), x);
    F p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(x, x), _mm256_add_ps(x, _mm256_set1_ps(1.0f)));
    // Builds 2^n straight in the exponent bits: n = 3 gives 130 << 23, which is 8.0f.
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_andnot_ps(tooSmall, _mm256_mul_ps(p, _mm256_castsi256_ps(e)));
  }
  static constexpr bool kNibbles = true;
  // Splits 16 bytes into 32 four-bit weights in nibbleSource() order: q[0] gets weights 0, 2, ...,
  // 14, q[1] 16 to 30, q[2] 1, 3, ..., 15 and q[3] 17 to 31. A first byte of 0xA3 puts 3 in lane 0
  // of q[0] and 10 in lane 0 of q[2].
  static void unpackNibbles(const std::uint8_t* p, F q[4]) {
    // Lane i takes byte i (q[0], q[2]) or byte 8 + i (q[1], q[3]); each half
    // of the vector holds all 16 bytes, so lanes 4-7 find theirs in the high half.
    alignas(32) static constexpr std::int8_t kFirst[32] = {0, -128, -128, -128, 1, -128, -128, -128, 2, -128, -128,
                                                           -128, 3, -128, -128, -128, 4, -128, -128, -128, 5, -128,
                                                           -128, -128, 6, -128, -128, -128, 7, -128, -128, -128};
    // An index of -128 has its top bit set, which makes the shuffle write zero, so each chosen
    // byte arrives already zero-extended to 32 bits.
    alignas(32) static constexpr std::int8_t kSecond[32] = {8, -128, -128, -128, 9, -128, -128, -128, 10, -128, -128,
                                                            -128, 11, -128, -128, -128, 12, -128, -128, -128, 13, -128,
                                                            -128, -128, 14, -128, -128, -128, 15, -128, -128, -128};
    const __m256i bytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m256i low = _mm256_set1_epi8(0x0F);
    const __m256i lo = _mm256_and_si256(bytes, low);
    // AVX2 has no per-byte shift; the mask drops the bits that the 16-bit shift pulls in from the
    // neighbouring byte.
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), low);
    const __m256i first = _mm256_load_si256(reinterpret_cast<const __m256i*>(kFirst));
    const __m256i second = _mm256_load_si256(reinterpret_cast<const __m256i*>(kSecond));
    q[0] = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(lo, first));
    q[1] = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(lo, second));
    q[2] = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(hi, first));
    q[3] = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(hi, second));
  }
  template <int BITS>
  static F unpack(const std::uint8_t* p) {
    if constexpr (BITS == 8)  // whole bytes: a widening load, no shuffle or shift
      return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    static constexpr UnpackTable<BITS, 8> t{};
    // Loads 16 bytes although the eight weights fill only BITS of them, so all 16 must be readable
    // at p.
    const __m256i bytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    __m256i v = _mm256_shuffle_epi8(bytes, _mm256_load_si256(reinterpret_cast<const __m256i*>(t.shuffle)));
    // Weights start at different bits, so each lane has its own shift. At 3 bits, weight 2 covers
    // bits 6 to 8 and crosses a byte boundary; after the shift, the mask of 7 removes what follows
    // it.
    v = _mm256_srlv_epi32(v, _mm256_load_si256(reinterpret_cast<const __m256i*>(t.shift)));
    v = _mm256_and_si256(v, _mm256_set1_epi32((1 << BITS) - 1));
    return _mm256_cvtepi32_ps(v);
  }
};

#include "ml/cpu/kernels_body.inc"

}  // namespace

const KernelTable& avx2Kernels() { return kTable; }

}  // namespace mirel::ml::cpu
