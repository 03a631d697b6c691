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
constexpr int kSlicesPerThread = 2;
// Bounds each worker's buffer at the widest products (a 7B model's MLP).
constexpr std::size_t kMaxSliceBytes = 4 << 20;

}  // namespace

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
  const int threads = kernelThreads();
  // Two slices a worker keeps them busy on a machine where some cores lag;
  // sgemm packs the whole block once per slice, so slices stay wide.
  int slice = static_cast<int>(kMaxSliceBytes / (static_cast<std::size_t>(cols) * sizeof(float)));
  slice = std::min(slice, (n + kSlicesPerThread * threads - 1) / (kSlicesPerThread * threads));
  slice = std::max(kMinSlice, (slice + 15) / 16 * 16);
  const int tasks = (n + slice - 1) / slice;
  SerialBlas serial;
  parallelFor(tasks, [&](int t) {
    thread_local std::vector<float> buffer;  // this worker's, reused from block to block
    const int n0 = t * slice, n1 = std::min(n, n0 + slice);
    const std::size_t need = static_cast<std::size_t>(slice) * cols;
    if (buffer.size() < need) buffer.resize(need);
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
