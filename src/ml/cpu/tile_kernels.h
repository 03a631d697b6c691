#pragma once
// Small dense products for attention over many positions: the tiles stay in
// the core's cache instead of going through a full scores matrix in memory.
// One table per instruction set, like kernels.h; single-threaded bodies.
#include <cstddef>

namespace mirel::ml::cpu {

struct TileKernels {
  // Columns per panel: the right-hand side of a product comes packed as
  // panels of this many columns, each k rows of `panel` floats one after the
  // other (the last panel padded), so the kernel reads it front to back.
  int panel;
  // c[i * ldc + j] = sum_p a[i * lda + p] * B[p, j] for i < m, j < n, with B
  // [k, n] packed as panels; columns of c from n on are left alone.
  void (*product)(const float* a, std::size_t lda, const float* panels, int m, int n, int k, float* c,
                  std::size_t ldc);
};

const TileKernels& portableTileKernels();
const TileKernels& avx2TileKernels();
const TileKernels& avx512TileKernels();
// The table of activeIsa().
const TileKernels& tileKernels();

}  // namespace mirel::ml::cpu
