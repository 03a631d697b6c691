#pragma once
// Float64 building blocks for reference forward passes written as plain
// loops (Whisper, Voxtral, the language models): the yardsticks the MLX
// models are checked against.
#include <functional>
#include <string>
#include <vector>

#include "ml/module.h"

namespace mirel::test::naive {

struct Matrix {
  int rows = 0, cols = 0;
  std::vector<double> v;
  Matrix() = default;
  Matrix(int r, int c) : rows(r), cols(c), v(static_cast<std::size_t>(r) * c, 0.0) {}
  double& at(int r, int c) { return v[static_cast<std::size_t>(r) * cols + c]; }
  double at(int r, int c) const { return v[static_cast<std::size_t>(r) * cols + c]; }
};

// Every element as double, row-major.
std::vector<double> values(const mlx::core::array& a);
Matrix toMatrix(const mlx::core::array& a);  // 2-D array

// Float weights by checkpoint key: every layer that carries "<path>.scales"
// is dequantised (MLX's affine layout) first.
ml::WeightMap floatWeights(const ml::WeightMap& checkpoint, int groupSize = 64, int bits = 4);

double gelu(double x);  // exact: x (1 + erf(x / sqrt 2)) / 2
double silu(double x);

// y = x W^T (+ b), W [out, in].
Matrix linear(const Matrix& x, const Matrix& w, const std::vector<double>* bias = nullptr);
// x / sqrt(mean(x^2) + eps) * w per row.
Matrix rmsNorm(const Matrix& x, const std::vector<double>& w, double eps = 1e-5);
// Interleaved rotary embedding over each head's width: dimensions 2i and
// 2i + 1 of row t turn by (firstPosition + t) * theta^(-2i / headDim).
void ropeInterleaved(Matrix& x, int heads, int headDim, double theta, int firstPosition = 0);
// Half-split rotary embedding (Llama, Qwen2): dimension i of each head's
// first half turns with dimension i + headDim / 2 by (firstPosition + t) *
// inverseFrequencies[i].
void ropeHalfSplit(Matrix& x, int heads, int headDim, const std::vector<double>& inverseFrequencies,
                   int firstPosition = 0);
// Scaled dot-product attention, q [Lq, heads * d], k and v [Lk, kvHeads * d];
// query head h reads key/value head h / (heads / kvHeads). visible(i, j)
// says whether query i sees key j.
Matrix attention(const Matrix& q, const Matrix& k, const Matrix& v, int heads, int kvHeads,
                 const std::function<bool(int, int)>& visible);
// One-dimensional convolution of x [T, in] with weight [out, k, in] and bias
// [out], padded with zeros: `left` and `right` steps.
Matrix conv1d(const Matrix& x, const mlx::core::array& weight, const std::vector<double>& bias, int stride, int left,
              int right);

void addInPlace(Matrix& a, const Matrix& b);

}  // namespace mirel::test::naive
