// The tile kernels with AVX2 and FMA (built with -mavx2 -mfma; only called
// when the CPU has both).
#include <immintrin.h>

#include "ml/cpu/tile_kernels.h"

namespace mirel::ml::cpu {
namespace {

struct V {
  static constexpr int W = 8;
  using F = __m256;
  static F zero() { return _mm256_setzero_ps(); }
  static F set1(float x) { return _mm256_set1_ps(x); }
  static F load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, F x) { _mm256_storeu_ps(p, x); }
  static F fma(F x, F y, F z) { return _mm256_fmadd_ps(x, y, z); }
};

constexpr int NV = 2;
#include "ml/cpu/tile_kernels_body.inc"

}  // namespace

const TileKernels& avx2TileKernels() { return kTable; }

}  // namespace mirel::ml::cpu
