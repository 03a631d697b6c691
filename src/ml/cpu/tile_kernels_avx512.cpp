// The tile kernels with AVX-512 (built with -mavx512f; only called when the
// CPU has it).
#include <immintrin.h>

#include "ml/cpu/tile_kernels.h"

namespace mirel::ml::cpu {
namespace {

struct V {
  static constexpr int W = 16;
  using F = __m512;
  static F zero() { return _mm512_setzero_ps(); }
  static F set1(float x) { return _mm512_set1_ps(x); }
  static F load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, F x) { _mm512_storeu_ps(p, x); }
  static F fma(F x, F y, F z) { return _mm512_fmadd_ps(x, y, z); }
};

// 32 registers: panels of four vectors.
constexpr int NV = 4;
#include "ml/cpu/tile_kernels_body.inc"

}  // namespace

const TileKernels& avx512TileKernels() { return kTable; }

}  // namespace mirel::ml::cpu
