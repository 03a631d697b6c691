// The integer few-rows kernel with AVX-512 VNNI and VBMI (built with those
// flags; only called when the CPU has them); the rest of the table is the
// AVX-512 one.
//
// With several input rows the float kernels are bound by unpacking each
// weight and converting it to float, not by reading it. Here a weight stays a
// byte: a byte permute and a multishift unpack 64 of them, and one byte dot
// product (vpdpbusd) per input row multiplies them by the rounded inputs.
// Scales apply once per pair of groups: the low half of each 64-byte block
// holds one group's weights and the high half the next one's, so the 32-bit
// sums of a block's lanes 0-7 belong to the first group and 8-15 to the second.
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ml/cpu/kernels.h"

namespace mirel::ml::cpu {
namespace {

// As the float kernels: each weight row's bytes asked for this far ahead.
constexpr std::size_t kPrefetchAhead = 512;

void roundRows(const float* x, int m, int cols, int groupSize, std::int8_t* values, float* scales) {
  const int groups = cols / groupSize, pairs = groupPairs(cols, groupSize);
  const std::size_t rowValues = static_cast<std::size_t>(pairs) * 2 * groupSize;
  for (int row = 0; row < m; ++row) {
    const float* xr = x + static_cast<std::size_t>(row) * cols;
    std::int8_t* vr = values + static_cast<std::size_t>(row) * rowValues;
    float* sr = scales + static_cast<std::size_t>(row) * pairs * 16;
    for (int g = 0; g < 2 * pairs; ++g) {
      const int pair = g / 2, half = g % 2;
      std::int8_t* block = vr + static_cast<std::size_t>(pair) * 2 * groupSize + 32 * half;
      float scale = 0.0f;
      if (g < groups) {
        const float* xg = xr + static_cast<std::size_t>(g) * groupSize;
        __m512 top = _mm512_setzero_ps();
        for (int k = 0; k < groupSize; k += 16) top = _mm512_max_ps(top, _mm512_abs_ps(_mm512_loadu_ps(xg + k)));
        const float amax = _mm512_reduce_max_ps(top);
        scale = amax / 127.0f;
        const __m512 inverse = _mm512_set1_ps(amax > 0.0f ? 127.0f / amax : 0.0f);
        // Rounded to nearest; |x| * 127 / amax can exceed 127 by a rounding,
        // which the saturating narrowing takes back to 127.
        for (int k = 0; k < groupSize; k += 16) {
          const __m512i q = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(xg + k), inverse));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(block + (k / 32) * 64 + k % 32), _mm512_cvtsepi32_epi8(q));
        }
      } else {
        for (int c = 0; c < groupSize / 32; ++c) std::memset(block + c * 64, 0, 32);
      }
      for (int i = 0; i < 8; ++i) sr[pair * 16 + half * 8 + i] = scale;
    }
  }
}

// `count` stored scales (or biases) from element `at` on, as float32.
void widen(const void* stored, ScaleType type, std::size_t at, std::size_t count, float* out) {
  if (type == ScaleType::float32) {
    std::memcpy(out, static_cast<const float*>(stored) + at, count * sizeof(float));
    return;
  }
  const std::uint16_t* h = static_cast<const std::uint16_t*>(stored) + at;
  std::size_t i = 0;
  for (; i < count; i += 16) {
    const __mmask16 mask = count - i >= 16 ? __mmask16(0xffff) : static_cast<__mmask16>((1u << (count - i)) - 1);
    const __m256i half = _mm256_maskz_loadu_epi16(mask, h + i);
    const __m512 wide = type == ScaleType::float16
                            ? _mm512_cvtph_ps(half)
                            : _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(half), 16));
    _mm512_mask_storeu_ps(out + i, mask, wide);
  }
}

// The constants that unpack BITS-bit weights: a 64-byte block's qword i
// (eight weights) takes the BITS bytes that hold them, from the first
// source for qwords 0-3 and the second for 4-7; the multishift then moves
// each weight's bits to the bottom of its byte.
template <int BITS>
struct Unpacking {
  alignas(64) std::uint8_t index[64];
  alignas(64) std::uint8_t shifts[64];
  constexpr Unpacking() : index(), shifts() {
    for (int b = 0; b < 64; ++b) {
      const int half = b / 32, qword = (b % 32) / 8, j = b % 8;
      index[b] = static_cast<std::uint8_t>(64 * half + BITS * qword + (j < BITS ? j : 0));
      shifts[b] = static_cast<std::uint8_t>(j * BITS);
    }
  }
};

// The 64 weights of block c of a pair: 32 from `first` (a group's weights
// [32 c, 32 c + 32)) and 32 from `second` (the next group's; none when its
// mask is empty). Reads only the bytes the weights occupy.
template <int BITS>
inline __m512i unpackBlock(const std::uint8_t* first, const std::uint8_t* second, __mmask64 secondMask) {
  static constexpr Unpacking<BITS> u{};
  constexpr __mmask64 halfMask = (__mmask64{1} << (4 * BITS)) - 1;
  const __m512i a = _mm512_maskz_loadu_epi8(halfMask, first);
  const __m512i b = _mm512_maskz_loadu_epi8(secondMask, second);
  const __m512i v = _mm512_permutex2var_epi8(a, _mm512_load_si512(u.index), b);
  if constexpr (BITS == 8) return v;
  return _mm512_and_si512(_mm512_multishift_epi64_epi8(_mm512_load_si512(u.shifts), v),
                          _mm512_set1_epi8(static_cast<char>((1 << BITS) - 1)));
}

template <int BITS, int M, int R, int GS>
void int8RowsT(const Int8Rows& in, const QuantizedMatrix& w, float* y, std::size_t ldy, int n0, int n1) {
  constexpr int C = GS / 32;  // 64-byte blocks per pair
  constexpr std::size_t groupBytes = static_cast<std::size_t>(GS) * BITS / 8, halfBytes = 4 * BITS;
  constexpr __mmask64 halfMask = (__mmask64{1} << halfBytes) - 1;
  const int groups = w.cols / GS, pairs = (groups + 1) / 2;
  const std::size_t rowBytes = groupBytes * static_cast<std::size_t>(groups);
  const std::size_t rowValues = static_cast<std::size_t>(pairs) * 2 * GS;
  thread_local std::vector<float> wide;  // the R rows' scales, then their biases, as float32
  if (wide.size() < static_cast<std::size_t>(2 * R * groups)) wide.resize(static_cast<std::size_t>(2 * R * groups));
  int n = n0;
  for (; n + R <= n1; n += R) {
    const std::size_t at = static_cast<std::size_t>(n) * groups;
    float* const scales = wide.data();
    float* const biases = wide.data() + R * groups;
    widen(w.scales, w.scaleType, at, static_cast<std::size_t>(R) * groups, scales);
    widen(w.biases, w.scaleType, at, static_cast<std::size_t>(R) * groups, biases);
    const std::uint8_t* row = w.packed + static_cast<std::size_t>(n) * rowBytes;
    __m512 acc[R][M];
    for (int r = 0; r < R; ++r)
      for (int mi = 0; mi < M; ++mi) acc[r][mi] = _mm512_setzero_ps();
    for (int p = 0; p < pairs; ++p) {
      const bool whole = 2 * p + 1 < groups;
      const __mmask64 secondMask = whole ? halfMask : 0;
      const std::uint8_t* pair = row + 2 * p * groupBytes;
      for (int r = 0; r < R; ++r)
        for (std::size_t b = 0; b < 2 * groupBytes; b += 64) __builtin_prefetch(pair + r * rowBytes + kPrefetchAhead + b);
      __m512i dot[R][M];
      for (int r = 0; r < R; ++r)
        for (int mi = 0; mi < M; ++mi) dot[r][mi] = _mm512_setzero_si512();
      for (int c = 0; c < C; ++c) {
        __m512i q[R];
        for (int r = 0; r < R; ++r) {
          const std::uint8_t* first = pair + r * rowBytes + c * halfBytes;
          q[r] = unpackBlock<BITS>(first, first + groupBytes, secondMask);
        }
        for (int mi = 0; mi < M; ++mi) {
          const __m512i a = _mm512_load_si512(in.values + mi * rowValues + (static_cast<std::size_t>(p) * C + c) * 64);
          for (int r = 0; r < R; ++r) dot[r][mi] = _mm512_dpbusd_epi32(dot[r][mi], q[r], a);
        }
      }
      for (int r = 0; r < R; ++r) {
        const float* s = scales + r * groups + 2 * p;
        const __m512 ws = _mm512_mask_blend_ps(0xff00, _mm512_set1_ps(s[0]), _mm512_set1_ps(whole ? s[1] : 0.0f));
        for (int mi = 0; mi < M; ++mi) {
          const __m512 xs = _mm512_load_ps(in.scales + (static_cast<std::size_t>(mi) * pairs + p) * 16);
          acc[r][mi] = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(dot[r][mi]), xs), ws, acc[r][mi]);
        }
      }
    }
    // The biases: bias_w * sum(x) over each group, in the same sums.
    for (int g = 0; g < groups; g += 16) {
      const __mmask16 mask = groups - g >= 16 ? __mmask16(0xffff) : static_cast<__mmask16>((1u << (groups - g)) - 1);
      for (int mi = 0; mi < M; ++mi) {
        const __m512 sums = _mm512_maskz_loadu_ps(mask, in.groupSums + static_cast<std::size_t>(mi) * groups + g);
        for (int r = 0; r < R; ++r)
          acc[r][mi] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, biases + r * groups + g), sums, acc[r][mi]);
      }
    }
    for (int r = 0; r < R; ++r)
      for (int mi = 0; mi < M; ++mi) y[static_cast<std::size_t>(mi) * ldy + n + r] = _mm512_reduce_add_ps(acc[r][mi]);
  }
  if constexpr (R > 1) {
    if (n < n1) int8RowsT<BITS, M, 1, GS>(in, w, y, ldy, n, n1);
  }
}

// Weight rows a pass takes with M input rows: R * M float sums and as many
// integer ones stay in the 32 registers with the unpacked blocks.
template <int M>
constexpr int int8RowsFor() {
  const int r = 27 / (2 * M + 1);
  return r < 1 ? 1 : (r > 4 ? 4 : r);
}

template <int BITS, int M>
void int8RowsGroups(const Int8Rows& in, const QuantizedMatrix& w, float* y, std::size_t ldy, int n0, int n1) {
  constexpr int R = int8RowsFor<M>();
  switch (w.groupSize) {
    case 32: return int8RowsT<BITS, M, R, 32>(in, w, y, ldy, n0, n1);
    case 64: return int8RowsT<BITS, M, R, 64>(in, w, y, ldy, n0, n1);
    case 128: return int8RowsT<BITS, M, R, 128>(in, w, y, ldy, n0, n1);
    default: return;
  }
}

template <int BITS>
void int8RowsBits(const Int8Rows& in, int m, const QuantizedMatrix& w, float* y, std::size_t ldy, int n0, int n1) {
  switch (m) {
    case 1: return int8RowsGroups<BITS, 1>(in, w, y, ldy, n0, n1);
    case 2: return int8RowsGroups<BITS, 2>(in, w, y, ldy, n0, n1);
    case 3: return int8RowsGroups<BITS, 3>(in, w, y, ldy, n0, n1);
    case 4: return int8RowsGroups<BITS, 4>(in, w, y, ldy, n0, n1);
    case 5: return int8RowsGroups<BITS, 5>(in, w, y, ldy, n0, n1);
    case 6: return int8RowsGroups<BITS, 6>(in, w, y, ldy, n0, n1);
    case 7: return int8RowsGroups<BITS, 7>(in, w, y, ldy, n0, n1);
    case 8: return int8RowsGroups<BITS, 8>(in, w, y, ldy, n0, n1);
    default: return;
  }
}

void quantizedRowsInt8(const Int8Rows& in, int m, const QuantizedMatrix& w, float* y, std::size_t ldy, int n0,
                       int n1) {
  switch (w.bits) {
    case 2: return int8RowsBits<2>(in, m, w, y, ldy, n0, n1);
    case 3: return int8RowsBits<3>(in, m, w, y, ldy, n0, n1);
    case 4: return int8RowsBits<4>(in, m, w, y, ldy, n0, n1);
    case 5: return int8RowsBits<5>(in, m, w, y, ldy, n0, n1);
    case 6: return int8RowsBits<6>(in, m, w, y, ldy, n0, n1);
    case 8: return int8RowsBits<8>(in, m, w, y, ldy, n0, n1);
    default: return;
  }
}

}  // namespace

const KernelTable& avx512VnniKernels() {
  static const KernelTable table = [] {
    KernelTable t = avx512Kernels();
    t.roundRows = &roundRows;
    t.quantizedRowsInt8 = &quantizedRowsInt8;
    return t;
  }();
  return table;
}

}  // namespace mirel::ml::cpu
