#pragma once
// Single-threaded kernel bodies, one table per instruction set; the callers
// in this folder split the work over the kernel pool.
//
// Quantised weights are MLX's affine layout: row n of the [N, K] matrix is a
// little-endian bit stream of K values of `bits` bits (K * bits / 8 bytes),
// value k being w = scale[n, k / group] * q + bias[n, k / group]. Scales and
// biases stay in the type the checkpoint stores them in; the kernels widen
// them (exactly) as they read, so a product reads the checkpoint's bytes.
#include <cstddef>
#include <cstdint>

#include "ml/cpu/isa.h"

namespace mirel::ml::cpu {

// How a quantised matrix stores its scales and biases.
enum class ScaleType : std::uint8_t { float32, float16, bfloat16 };

struct QuantizedMatrix {
  const std::uint8_t* packed;  // N rows of K * bits / 8 bytes
  const void* scales;          // [N, K / groupSize] of scaleType
  const void* biases;          // [N, K / groupSize] of scaleType
  int rows;                    // N
  int cols;                    // K, a multiple of groupSize
  int groupSize;               // 32, 64 or 128
  int bits;                    // 2, 3, 4, 5, 6 or 8
  ScaleType scaleType = ScaleType::float32;
  std::size_t rowBytes() const { return static_cast<std::size_t>(cols) * bits / 8; }
  std::size_t packedBytes() const { return rowBytes() * static_cast<std::size_t>(rows); }
  std::size_t scaleBytes() const { return scaleType == ScaleType::float32 ? 4 : 2; }
  // Everything a pass over the matrix reads: packed words, scales, biases.
  std::size_t storedBytes() const {
    return packedBytes() + 2 * scaleBytes() * static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols / groupSize);
  }
};

// The input rows of a few-rows quantised product, with what the kernels
// precompute from them once per product.
struct FewRowsInput {
  const float* x;          // [M, K]
  const float* groupSums;  // [M, K / groupSize]: the sum of each row over each group
  // For 4 bits (else null): x with each block of 32 values reordered as
  // nibbleOrder() says, so that weights unpacked a nibble half at a time meet
  // their inputs.
  const float* nibbleOrder;
};

// Block position i of a block of 32 holds the input of weight nibbleSource(i):
// first the even weights 0, 2, ..., 30, then the odd ones.
constexpr int nibbleSource(int i) { return i < 16 ? 2 * i : 2 * (i - 16) + 1; }

// The input rows of a few-rows product rounded to eight bits for the
// integer kernel (KernelTable::quantizedRowsInt8). The groups go in pairs
// (g, g + 1), g even, the last one alone when their count is odd; a pair's
// values come in blocks of 64 bytes: bytes 0-31 are values [32 c, 32 c + 32)
// of group g, bytes 32-63 the same of group g + 1 (zeros for a group past
// the end), c = 0 .. groupSize / 32 - 1. Each value is round(x / scale),
// scale = max |x| over its group / 127 (0 for an all-zero group).
struct Int8Rows {
  const std::int8_t* values;  // [M, pairs * 2 * groupSize]
  // [M, pairs, 16]: lanes 0-7 the scale of group g, lanes 8-15 that of g + 1.
  const float* scales;
  const float* groupSums;  // [M, K / groupSize]: the exact sum of each row over each group
};

// Pairs of groups in a row of `cols` values.
inline int groupPairs(int cols, int groupSize) { return (cols / groupSize + 1) / 2; }

// Attention of a few query positions over a cache, heads grouped (each
// key/value head serves heads / kvHeads query heads). Scores are computed and
// normalised in float32.
struct AttentionJob {
  const float* queries;  // [batch, queries, heads, dims], dense
  const float* keys;     // per (b, kv head): [length, dims] rows, or [dims, length] when keysTransposed
  const float* values;   // per (b, kv head): [length, dims] rows
  std::ptrdiff_t keyBatchStride, keyHeadStride, keyRowStride;  // row: between positions (or dims when transposed)
  std::ptrdiff_t valueBatchStride, valueHeadStride, valueRowStride;
  bool keysTransposed;
  int batch, queryCount, heads, kvHeads, length, dims;
  float scale;
  // Causal: query i sees keys up to length - queryCount + i; a window of w
  // keeps only the last w of those (0: no window).
  bool causal;
  int window;
  float* out;  // [batch, queries, heads, dims]
};

struct KernelTable {
  // y[m * ldy + n] = sum_k x[m * K + k] * W[n, k] for m < M <= 8, n in [n0, n1).
  void (*quantizedRows)(const FewRowsInput& in, int m, const QuantizedMatrix& w, float* y, std::size_t ldy, int n0,
                        int n1);
  // out[(n - n0) * K + k] = W[n, k] for n in [n0, n1).
  void (*dequantizeRows)(const QuantizedMatrix& w, int n0, int n1, float* out);
  // The same product as quantizedRows with float weights [N, K] (any K).
  void (*floatRows)(const float* x, int m, const float* w, int k, float* y, std::size_t ldy, int n0, int n1);
  // Softmax of each row of `cols` values, in float32 (in == out allowed).
  void (*softmaxRows)(const float* in, float* out, std::size_t cols, std::size_t r0, std::size_t r1);
  // out[i] = x * (1 + erf(x / sqrt 2)) / 2 for i in [i0, i1), erf to 1.5e-7.
  void (*gelu)(const float* in, float* out, std::size_t i0, std::size_t i1);
  // out[i] = gate[i] * sigmoid(gate[i]) * up[i] for i in [i0, i1).
  void (*swiglu)(const float* gate, const float* up, float* out, std::size_t i0, std::size_t i1);
  // Rows [r0, r1) of the (b, query, head) rows of `job`; scratch holds length floats.
  void (*attendRows)(const AttentionJob& job, int r0, int r1, float* scratch);
  // Rows [r0, r1) of `cols` values: (x - mean) / sqrt(var + eps) * weight + bias,
  // or with rms x / sqrt(mean(x^2) + eps) * weight; a null weight is ones, a
  // null bias zeros (in == out allowed).
  void (*normRows)(const float* in, float* out, int cols, const float* weight, const float* bias, float eps, bool rms,
                   std::size_t r0, std::size_t r1);
  // floatRows with the weights as stored in float16 (IEEE half bits),
  // converted as they are read: the same sums as floatRows over the widened
  // weights, in the same order.
  void (*halfRows)(const float* x, int m, const std::uint16_t* w, int k, float* y, std::size_t ldy, int n0, int n1);
  // The integer path of few-rows products, null where the instruction set
  // has no byte dot products. roundRows fills Int8Rows' values and scales
  // for m rows of x [m, cols]; quantizedRowsInt8 is quantizedRows (m <=
  // kFewRows) over those rounded inputs: sum over each group of scale_w *
  // scale_x * (q_w . q_x) + bias_w * sum(x), with the group sums exact.
  void (*roundRows)(const float* x, int m, int cols, int groupSize, std::int8_t* values, float* scales) = nullptr;
  void (*quantizedRowsInt8)(const Int8Rows& in, int m, const QuantizedMatrix& w, float* y, std::size_t ldy, int n0,
                            int n1) = nullptr;
};

// An IEEE half's value as float (exact).
inline float halfToFloat(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exponent = (h >> 10) & 0x1fu, mantissa = h & 0x3ffu, bits;
  if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (mantissa << 13);  // infinity or NaN
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {  // subnormal: normalise
    exponent = 113;
    while ((mantissa & 0x400u) == 0) mantissa <<= 1, --exponent;
    bits = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
  }
  float f;
  __builtin_memcpy(&f, &bits, sizeof f);
  return f;
}

// A bfloat16's value as float (exact).
inline float bfloat16ToFloat(std::uint16_t h) {
  const std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
  float f;
  __builtin_memcpy(&f, &bits, sizeof f);
  return f;
}

// Element i of a matrix's stored scales or biases, as float (exact).
inline float scaleAt(const void* values, ScaleType type, std::size_t i) {
  switch (type) {
    case ScaleType::float16: return halfToFloat(static_cast<const std::uint16_t*>(values)[i]);
    case ScaleType::bfloat16: return bfloat16ToFloat(static_cast<const std::uint16_t*>(values)[i]);
    default: return static_cast<const float*>(values)[i];
  }
}

// How a quantised product may take its inputs: as they are, or (int8) each
// row rounded to eight bits per group where the instruction set has the
// integer kernel, the product has few rows and its inputs are wide enough
// for it to pay (products.cpp). For layers whose outputs tolerate that
// rounding (each input moves by up to 1/254 of its group's largest).
enum class InputRounding : std::uint8_t { exact, int8 };

// Most rows a "few rows" product takes in one pass over the weights.
inline constexpr int kFewRows = 8;

const KernelTable& portableKernels();
const KernelTable& avx2Kernels();
const KernelTable& avx512Kernels();
const KernelTable& avx512VnniKernels();
// The table of activeIsa().
const KernelTable& kernels();

}  // namespace mirel::ml::cpu
