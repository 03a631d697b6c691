#pragma once
// Whisper written out as plain float64 loops over a weight map: the yardstick
// the MLX model is checked against.
#include <vector>

#include "ml/module.h"
#include "support/naive_ops.h"
#include "whisper/model_dimensions.h"

namespace mirel::whisper::testing {

using test::naive::floatWeights;
using test::naive::Matrix;
using test::naive::toMatrix;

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

}  // namespace mirel::whisper::testing
