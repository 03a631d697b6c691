#pragma once
// Quantised products over a prompt's block of tokens. Every pool worker takes
// slices of the weight's rows, dequantises a slice into its own reused buffer
// and multiplies the block with it by a
// single-threaded sgemm: the weights are expanded once per block, never per
// token, and no second thread pool competes with ours for the cores.
#include "ml/cpu/kernels.h"

namespace mirel::ml::cpu {

// Rows from which blockProduct beats streaming the packed weights.
inline constexpr int kBlockRows = 33;

// How blockProduct splits a weight's rows among `threads` workers: slices
// of `slice` rows (the last may be narrower), `tasks` of them.
struct SliceSplit {
  int slice, tasks;
};
SliceSplit splitRows(int rows, int cols, int threads);

// y [m, N] = x [m, K] W^T (+ bias [N] when not null), y dense [m, N].
void blockProduct(const float* x, int m, const QuantizedMatrix& w, const float* bias, float* y);

// Runs body with OpenBLAS kept to the calling thread, for sgemm calls made
// from inside pool tasks; the pool's thread count is restored after.
class SerialBlas {
 public:
  SerialBlas();
  ~SerialBlas();
  SerialBlas(const SerialBlas&) = delete;
  SerialBlas& operator=(const SerialBlas&) = delete;

 private:
  int threads_;
};

}  // namespace mirel::ml::cpu
