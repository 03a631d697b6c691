#pragma once
// Whisper written out as plain float64 loops over a weight map: the yardstick
// the MLX model is checked against.
#include <vector>

#include "ml/module.h"
#include "whisper/model_dimensions.h"

namespace mirel::whisper::testing {

struct Matrix {
  int rows = 0, cols = 0;
  std::vector<double> v;
  Matrix() = default;
  Matrix(int r, int c) : rows(r), cols(c), v(static_cast<std::size_t>(r) * c, 0.0) {}
  double& at(int r, int c) { return v[static_cast<std::size_t>(r) * cols + c]; }
  double at(int r, int c) const { return v[static_cast<std::size_t>(r) * cols + c]; }
};

// Float weights by checkpoint key; quantised layers are dequantised first.
ml::WeightMap floatWeights(const ml::WeightMap& checkpoint, int groupSize = 64, int bits = 4);

class NaiveWhisper {
 public:
  NaiveWhisper(const ModelDimensions& dims, const ml::WeightMap& weights);
  // mel [3000, n_mels] -> [1500, n_state]
  Matrix encode(const Matrix& mel) const;
  // Full causal pass over `tokens`: logits [tokens, n_vocab].
  Matrix logits(const std::vector<int>& tokens, const Matrix& audio) const;

 private:
  Matrix weight(const std::string& key) const;
  std::vector<double> vec(const std::string& key) const;
  Matrix linear(const Matrix& x, const std::string& prefix, bool bias = true) const;
  Matrix layerNorm(const Matrix& x, const std::string& prefix) const;
  Matrix attention(const Matrix& x, const Matrix& source, const std::string& prefix, int heads, bool causal) const;
  Matrix block(const Matrix& x, const Matrix* audio, const std::string& prefix, int heads, bool causal) const;
  Matrix conv(const Matrix& x, const std::string& prefix, int stride) const;

  ModelDimensions dims_;
  ml::WeightMap weights_;
};

Matrix toMatrix(const mlx::core::array& a);  // 2-D float array

}  // namespace mirel::whisper::testing
