#pragma once
// Threaded drivers of the kernels on plain buffers, for the MLX primitives
// (ops.h) and for benchmarks that time the kernels alone.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ml/cpu/kernels.h"

namespace mirel::ml::cpu {

// y [m, N] = x [m, K] W^T. Up to kFewRows rows stream the packed weights
// once (a few times up to 32 rows); more rows dequantise row tiles of W and
// hand them to OpenBLAS.
// A bias [N] (or null) is added to every row. With InputRounding::int8 the
// streamed products take the integer kernel where there is one.
void quantizedProduct(const float* x, int m, const QuantizedMatrix& w, const float* bias, float* y,
                      InputRounding rounding = InputRounding::exact);

// The same rows by several matrices of one width, group size and bits (a
// layer's query, key and value projections): output i gets x W_i^T (+ its
// bias), the same values as its own quantizedProduct, but the inputs are
// summed (and rounded) once and the pool makes one pass over all the rows.
struct QuantizedOutput {
  QuantizedMatrix w;
  const float* bias;  // [N] or null
  float* y;           // [m, N]
};
void quantizedProducts(const float* x, int m, const std::vector<QuantizedOutput>& outputs,
                       InputRounding rounding = InputRounding::exact);

// y [m, n] = x [m, k] w^T (+ bias [n] when not null), float weights [n, k],
// for a few rows.
void fewRowsProduct(const float* x, int m, const float* w, int n, int k, const float* bias, float* y);
// The same with float16 weights, read as stored.
void fewRowsProduct(const float* x, int m, const std::uint16_t* w, int n, int k, const float* bias, float* y);

// Softmax over each of `rows` rows of `cols` values (in == out allowed).
void softmaxRows(const float* in, float* out, std::size_t rows, std::size_t cols);

// GELU of n values (in == out allowed).
void gelu(const float* in, float* out, std::size_t n);
void swiglu(const float* gate, const float* up, float* out, std::size_t n);
// The same over `rows` rows of `cols` values, gate's and up's rows
// gateStride and upStride apart (the halves of one wider product), out dense.
void swigluRows(const float* gate, std::size_t gateStride, const float* up, std::size_t upStride, float* out,
                std::size_t rows, std::size_t cols);

// Layer (or with rms, RMS) normalisation of `rows` rows of `cols` values; see
// KernelTable::normRows.
void normRows(const float* in, float* out, std::size_t rows, int cols, const float* weight, const float* bias,
              float eps, bool rms);

// Every (batch, query, head) row of `job`, split over the pool.
void attend(const AttentionJob& job);

}  // namespace mirel::ml::cpu
