#pragma once
// Small dense products for attention over many positions: the tiles stay in
// the core's cache instead of going through a full scores matrix in memory.
// One table per instruction set, like kernels.h; single-threaded bodies.
#include <cstddef>

namespace mirel::ml::cpu {

struct TileKernels {
  // c[i * ldc + j] = sum_p a[i * lda + p] * b[p * ldb + j] for i < m, j < n.
  void (*product)(const float* a, std::size_t lda, const float* b, std::size_t ldb, int m, int n, int k, float* c,
                  std::size_t ldc);
  // The widest vector in floats: callers pad rows of b to a multiple of 2 * width.
  int width;
};

const TileKernels& portableTileKernels();
const TileKernels& avx2TileKernels();
const TileKernels& avx512TileKernels();
// The table of activeIsa().
const TileKernels& tileKernels();

}  // namespace mirel::ml::cpu
