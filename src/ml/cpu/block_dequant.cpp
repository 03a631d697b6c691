#include "ml/cpu/block_dequant.h"

#include <cblas.h>

#include <algorithm>
#include <vector>

#include "ml/cpu/kernel_pool.h"

namespace mirel::ml::cpu {

namespace {

// Each sgemm call packs all of the block's rows again: a slice of fewer
// weight rows than this spends a noticeable share of its time on that.
constexpr int kMinSlice = 64;
// Two rounds of slices at least keep the workers busy on a machine where
// some cores lag.
constexpr int kSlicesPerThread = 2;
// Bounds each worker's buffer (it stays resident): 6 MiB holds a 3B model's
// down product in two rounds of 128 rows; a 7B model's widest products take
// more rounds of narrower slices.
constexpr std::size_t kMaxSliceBytes = 6 << 20;

}  // namespace

// Whole rounds: every worker gets the same number of slices of the same
// width (the last one narrower), none idles through a final partial round.
SliceSplit splitRows(int rows, int cols, int threads) {
  if (rows <= 0 || threads <= 0) return {0, 0};
  const std::size_t rowBytes = static_cast<std::size_t>(std::max(cols, 1)) * sizeof(float);
  const int widest = std::max(kMinSlice, static_cast<int>(kMaxSliceBytes / rowBytes));
  int rounds = std::max(kSlicesPerThread, (rows + threads * widest - 1) / (threads * widest));
  int slice = 0;
  for (;; ++rounds) {
    // Whole groups of 8 rows suit sgemm's kernels; never narrower than the
    // floor where packing the block again costs too much.
    slice = (rows + rounds * threads - 1) / (rounds * threads);
    slice = std::max(std::min(kMinSlice, rows), (slice + 7) / 8 * 8);
    if (slice <= widest || slice <= kMinSlice) break;
  }
  return {slice, (rows + slice - 1) / slice};
}

SerialBlas::SerialBlas() : threads_(openblas_get_num_threads()) {
  if (threads_ != 1) openblas_set_num_threads(1);
}

SerialBlas::~SerialBlas() {
  if (threads_ != 1) openblas_set_num_threads(threads_);
}

void blockProduct(const float* x, int m, const QuantizedMatrix& w, const float* bias, float* y) {
  if (m <= 0 || w.rows <= 0) return;
  const KernelTable& k = kernels();
  const int n = w.rows, cols = w.cols;
  const auto [slice, tasks] = splitRows(n, cols, kernelThreads());
  SerialBlas serial;
  parallelFor(tasks, [&](int t) {
    thread_local std::vector<float> buffer;  // this worker's, reused from block to block
    const int n0 = t * slice, n1 = std::min(n, n0 + slice);
    const std::size_t need = static_cast<std::size_t>(slice) * cols;
    if (buffer.size() < need) {
      std::vector<float>().swap(buffer);  // freed before the larger one is taken: no hole left behind
      buffer.resize(need);
    }
    k.dequantizeRows(w, n0, n1, buffer.data());
    float* out = y + n0;
    if (bias != nullptr) {
      for (int r = 0; r < m; ++r) std::copy(bias + n0, bias + n1, out + static_cast<std::size_t>(r) * n);
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n1 - n0, cols, 1.0f, x, cols, buffer.data(), cols,
                bias != nullptr ? 1.0f : 0.0f, out, n);
  });
}

}  // namespace mirel::ml::cpu
