#include "ml/cpu/products.h"

#include <cblas.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ml/cpu/kernel_pool.h"

namespace mirel::ml::cpu {

namespace {

// Each task reads at least this much of the weights: less and the hand-off
// costs more than the work.
constexpr std::size_t kBytesPerTask = 32 * 1024;
// Up to this many rows, a few passes over the packed weights cost less than
// dequantising the whole matrix for sgemm (a prompt of a few tokens).
constexpr int kStreamedRows = 4 * kFewRows;
// Inputs narrower than this keep their values even where rounding is
// allowed: with few groups a row, the integer kernel's work per weight row
// (scales, biases, sums) outweighs what it saves (one core, four rows:
// 64 columns take 1.7 times as long, 128 as long, 256 and more 0.6 times).
constexpr int kInt8MinColumns = 256;
// Dequantised tiles of about this size go to sgemm.
constexpr std::size_t kTileBytes = 4 * 1024 * 1024;

// out[g] = the sum of x[g * size, (g + 1) * size), eight lanes at a time.
void groupSums(const float* x, int count, int size, float* out) {
  for (int g = 0; g < count; ++g) {
    const float* p = x + static_cast<std::size_t>(g) * size;
    float lanes[8] = {};
    for (int k = 0; k < size; k += 8)
      for (int j = 0; j < 8; ++j) lanes[j] += p[k + j];
    out[g] = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  }
}

// Each block of 32 values reordered as nibbleSource says (count: a multiple of 32).
void toNibbleOrder(const float* x, std::size_t count, float* out) {
  for (std::size_t b = 0; b < count; b += 32)
    for (int i = 0; i < 32; ++i) out[b + i] = x[b + nibbleSource(i)];
}

// A thread's buffer of at least `count` floats starting on a cache line:
// the kernels' full-width loads of unaligned inputs would straddle two lines
// each and cost twice the first-level cache's bandwidth.
template <class T>
T* alignedScratch(std::vector<T>& buffer, std::size_t count) {
  constexpr std::size_t kLine = 64 / sizeof(T);
  if (buffer.size() < count + kLine) buffer.resize(count + kLine);
  const auto at = reinterpret_cast<std::uintptr_t>(buffer.data());
  return buffer.data() + (((at + 63) & ~std::uintptr_t{63}) - at) / sizeof(T);
}

void addBias(const float* bias, int m, std::size_t ldy, std::size_t n0, std::size_t n1, float* y) {
  if (bias == nullptr) return;
  for (int r = 0; r < m; ++r)
    for (std::size_t c = n0; c < n1; ++c) y[r * ldy + c] += bias[c];
}

// Runs body(i, n0, n1) for the rows [n0, n1) of each output i that a split
// of all their rows, one after the other, hands each task.
template <class Body>
void overAllRows(const std::vector<QuantizedOutput>& outputs, std::size_t grain, Body&& body) {
  std::size_t total = 0;
  for (const auto& o : outputs) total += static_cast<std::size_t>(o.w.rows);
  parallelRange(total, grain, 1, [&](std::size_t t0, std::size_t t1) {
    std::size_t first = 0;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      const std::size_t rows = static_cast<std::size_t>(outputs[i].w.rows);
      const std::size_t n0 = std::max(t0, first), n1 = std::min(t1, first + rows);
      if (n0 < n1) body(i, n0 - first, n1 - first);
      first += rows;
    }
  });
}

}  // namespace

void quantizedProducts(const float* x, int m, const std::vector<QuantizedOutput>& outputs, InputRounding rounding) {
  if (m <= 0 || outputs.empty()) return;
  if (m > kStreamedRows) {
    for (const auto& o : outputs) quantizedProduct(x, m, o.w, o.bias, o.y);
    return;
  }
  const KernelTable& k = kernels();
  const QuantizedMatrix& shape = outputs.front().w;  // every matrix has its width, group size and bits
  const int groups = shape.cols / shape.groupSize;
  thread_local std::vector<float> sumBuffer;  // reused, like the tiles below
  sumBuffer.resize(static_cast<std::size_t>(m) * groups);
  groupSums(x, m * groups, shape.groupSize, sumBuffer.data());
  const float* const xSums = sumBuffer.data();
  const std::size_t grain = std::max<std::size_t>(1, kBytesPerTask / std::max<std::size_t>(1, shape.rowBytes()));
  if (rounding == InputRounding::int8 && k.quantizedRowsInt8 != nullptr && shape.cols >= kInt8MinColumns) {
    // Rounded once here; every task reads the same rows.
    const int pairs = groupPairs(shape.cols, shape.groupSize);
    const std::size_t rowValues = static_cast<std::size_t>(pairs) * 2 * shape.groupSize, rowScales = 16 * pairs;
    thread_local std::vector<std::int8_t> valueBuffer;
    thread_local std::vector<float> scaleBuffer;
    std::int8_t* const values = alignedScratch(valueBuffer, static_cast<std::size_t>(m) * rowValues);
    float* const scales = alignedScratch(scaleBuffer, static_cast<std::size_t>(m) * rowScales);
    k.roundRows(x, m, shape.cols, shape.groupSize, values, scales);
    overAllRows(outputs, grain, [&](std::size_t i, std::size_t n0, std::size_t n1) {
      const QuantizedOutput& o = outputs[i];
      const std::size_t n = static_cast<std::size_t>(o.w.rows);
      for (int m0 = 0; m0 < m; m0 += kFewRows) {
        const Int8Rows in{values + m0 * rowValues, scales + m0 * rowScales, xSums + static_cast<std::size_t>(m0) * groups};
        k.quantizedRowsInt8(in, std::min(kFewRows, m - m0), o.w, o.y + static_cast<std::size_t>(m0) * n, n,
                            static_cast<int>(n0), static_cast<int>(n1));
      }
      addBias(o.bias, m, n, n0, n1, o.y);
    });
    return;
  }
  const std::size_t inputs = static_cast<std::size_t>(m) * shape.cols;
  thread_local std::vector<float> inputBuffer;
  float* const xAligned = alignedScratch(inputBuffer, inputs);
  std::copy(x, x + inputs, xAligned);
  x = xAligned;
  thread_local std::vector<float> nibbleBuffer;
  const float* xNibbles = nullptr;
  if (shape.bits == 4) {
    float* const nibbles = alignedScratch(nibbleBuffer, inputs);
    toNibbleOrder(x, inputs, nibbles);
    xNibbles = nibbles;
  }
  // Up to kFewRows rows per pass over the packed weights.
  overAllRows(outputs, grain, [&](std::size_t i, std::size_t n0, std::size_t n1) {
    const QuantizedOutput& o = outputs[i];
    const std::size_t n = static_cast<std::size_t>(o.w.rows);
    for (int m0 = 0; m0 < m; m0 += kFewRows) {
      const std::size_t at = static_cast<std::size_t>(m0) * shape.cols;
      const FewRowsInput in{x + at, xSums + static_cast<std::size_t>(m0) * groups, xNibbles ? xNibbles + at : nullptr};
      k.quantizedRows(in, std::min(kFewRows, m - m0), o.w, o.y + static_cast<std::size_t>(m0) * n, n,
                      static_cast<int>(n0), static_cast<int>(n1));
    }
    addBias(o.bias, m, n, n0, n1, o.y);
  });
}

void quantizedProduct(const float* x, int m, const QuantizedMatrix& w, const float* bias, float* y,
                      InputRounding rounding) {
  if (m <= 0 || w.rows <= 0) return;
  if (m <= kStreamedRows) return quantizedProducts(x, m, {{w, bias, y}}, rounding);
  const KernelTable& k = kernels();
  const std::size_t n = static_cast<std::size_t>(w.rows);
  const std::size_t cols = static_cast<std::size_t>(w.cols);
  std::size_t tileRows = std::max<std::size_t>(64, kTileBytes / (cols * sizeof(float)) / 64 * 64);
  tileRows = std::min(tileRows, n);
  thread_local std::vector<float> tileBuffer;  // reused: products run on MLX's stream thread
  tileBuffer.resize(tileRows * cols);
  float* const tile = tileBuffer.data();  // the workers see this thread's buffer through it
  for (std::size_t n0 = 0; n0 < n; n0 += tileRows) {
    const std::size_t rows = std::min(tileRows, n - n0);
    parallelRange(rows, 4, 1, [&](std::size_t r0, std::size_t r1) {
      k.dequantizeRows(w, static_cast<int>(n0 + r0), static_cast<int>(n0 + r1), tile + r0 * cols);
    });
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, static_cast<int>(rows), w.cols, 1.0f, x, w.cols,
                tile, w.cols, 0.0f, y + n0, w.rows);
  }
  if (bias != nullptr)
    parallelRange(static_cast<std::size_t>(m), 16, 1, [&](std::size_t r0, std::size_t r1) {
      addBias(bias, static_cast<int>(r1 - r0), n, 0, n, y + r0 * n);
    });
}

namespace {

void rowsOf(const KernelTable& t, const float* x, int m, const float* w, int k, float* y, std::size_t ldy, int n0,
            int n1) {
  t.floatRows(x, m, w, k, y, ldy, n0, n1);
}
void rowsOf(const KernelTable& t, const float* x, int m, const std::uint16_t* w, int k, float* y, std::size_t ldy,
            int n0, int n1) {
  t.halfRows(x, m, w, k, y, ldy, n0, n1);
}

template <class TW>
void fewRowsProductOf(const float* x, int m, const TW* w, int n, int k, const float* bias, float* y) {
  if (m <= 0 || n <= 0) return;
  if (k == 0) {
    std::fill(y, y + static_cast<std::size_t>(m) * n, 0.0f);
    addBias(bias, m, static_cast<std::size_t>(n), 0, static_cast<std::size_t>(n), y);
    return;
  }
  const KernelTable& table = kernels();
  const std::size_t rowBytes = static_cast<std::size_t>(k) * sizeof(TW);
  const std::size_t grain = std::max<std::size_t>(1, kBytesPerTask / rowBytes);
  for (int m0 = 0; m0 < m; m0 += kFewRows) {
    const int rows = std::min(kFewRows, m - m0);
    const float* xm = x + static_cast<std::size_t>(m0) * k;
    float* ym = y + static_cast<std::size_t>(m0) * n;
    parallelRange(static_cast<std::size_t>(n), grain, 1, [&](std::size_t n0, std::size_t n1) {
      rowsOf(table, xm, rows, w, k, ym, static_cast<std::size_t>(n), static_cast<int>(n0), static_cast<int>(n1));
      addBias(bias, rows, static_cast<std::size_t>(n), n0, n1, ym);
    });
  }
}

}  // namespace

void fewRowsProduct(const float* x, int m, const float* w, int n, int k, const float* bias, float* y) {
  fewRowsProductOf(x, m, w, n, k, bias, y);
}

void fewRowsProduct(const float* x, int m, const std::uint16_t* w, int n, int k, const float* bias, float* y) {
  fewRowsProductOf(x, m, w, n, k, bias, y);
}

void softmaxRows(const float* in, float* out, std::size_t rows, std::size_t cols) {
  if (rows == 0 || cols == 0) return;
  const KernelTable& k = kernels();
  const std::size_t grain = std::max<std::size_t>(1, 8192 / cols);
  parallelRange(rows, grain, 1, [&](std::size_t r0, std::size_t r1) { k.softmaxRows(in, out, cols, r0, r1); });
}

void gelu(const float* in, float* out, std::size_t n) {
  const KernelTable& k = kernels();
  parallelRange(n, 16384, 64, [&](std::size_t i0, std::size_t i1) { k.gelu(in, out, i0, i1); });
}

void swiglu(const float* gate, const float* up, float* out, std::size_t n) {
  const KernelTable& k = kernels();
  parallelRange(n, 16384, 64, [&](std::size_t i0, std::size_t i1) { k.swiglu(gate, up, out, i0, i1); });
}

void swigluRows(const float* gate, std::size_t gateStride, const float* up, std::size_t upStride, float* out,
                std::size_t rows, std::size_t cols) {
  if (rows == 0 || cols == 0) return;
  const KernelTable& k = kernels();
  const std::size_t grain = std::max<std::size_t>(1, 16384 / cols);
  parallelRange(rows, grain, 1, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) k.swiglu(gate + r * gateStride, up + r * upStride, out + r * cols, 0, cols);
  });
}

void normRows(const float* in, float* out, std::size_t rows, int cols, const float* weight, const float* bias,
              float eps, bool rms) {
  if (rows == 0 || cols <= 0) return;
  const KernelTable& k = kernels();
  const std::size_t grain = std::max<std::size_t>(1, 16384 / static_cast<std::size_t>(cols));
  parallelRange(rows, grain, 1, [&](std::size_t r0, std::size_t r1) {
    k.normRows(in, out, cols, weight, bias, eps, rms, r0, r1);
  });
}

void attend(const AttentionJob& job) {
  const int rows = job.batch * job.queryCount * job.heads;
  if (rows <= 0 || job.dims <= 0) return;
  const KernelTable& k = kernels();
  // Each row reads length * dims keys and values. Rows are handed out with
  // those of one key/value head side by side (its queries, then the heads
  // that share it), so a worker finds that head's keys and values in its
  // cache after the first row rather than reading them again from memory.
  const int group = job.heads / job.kvHeads;
  parallelRange(static_cast<std::size_t>(rows), 1, 1, [&](std::size_t u0, std::size_t u1) {
    thread_local std::vector<float> scores;  // this worker's own, grown once
    if (scores.size() < static_cast<std::size_t>(job.length)) scores.resize(static_cast<std::size_t>(job.length));
    for (std::size_t u = u0; u < u1; ++u) {
      // u = ((b * kvHeads + kvHead) * queryCount + query) * group + member
      const int unit = static_cast<int>(u);
      const int member = unit % group, query = unit / group % job.queryCount;
      const int kvHead = unit / (group * job.queryCount) % job.kvHeads, b = unit / (group * job.queryCount * job.kvHeads);
      const int r = (b * job.queryCount + query) * job.heads + kvHead * group + member;
      k.attendRows(job, r, r + 1, scores.data());
    }
  }, 1);
}

}  // namespace mirel::ml::cpu
