#pragma once
// The Voxtral model written out as plain float64 loops over float weights
// (test::naive::floatWeights of a checkpoint): the yardstick for the MLX model.
#include <string>
#include <vector>

#include "ml/module.h"
#include "support/naive_ops.h"
#include "voxtral/voxtral_config.h"

namespace mirel::voxtral::testing {

using test::naive::Matrix;

class NaiveVoxtral {
 public:
  NaiveVoxtral(const VoxtralConfig& config, const ml::WeightMap& weights);

  // mel [T, 128] -> encoder frames [T2, e]: both convolutions, every layer
  // over the whole sequence within the window, the final norm.
  Matrix encoderFrames(const Matrix& mel) const;
  // The batch encode: an odd T loses its first frame, the first T2 mod factor
  // frames are dropped, groups go through the adapter. [N, dim]
  Matrix encode(const Matrix& mel) const;
  // Logits [L, vocab] of a whole causal pass from position 0.
  Matrix logits(const std::vector<int>& tokens, const Matrix& audio, double delay) const;
  // The conditioning vector [1, dim] of a delay.
  Matrix timeEmbedding(double delay) const;

 private:
  Matrix weight(const std::string& key) const;
  std::vector<double> vec(const std::string& key) const;
  Matrix linear(const Matrix& x, const std::string& prefix, bool bias) const;
  Matrix attention(const Matrix& x, const std::string& prefix, int heads, int kvHeads, int headDim, double theta,
                   int window, bool biases) const;
  Matrix swiglu(const Matrix& x, const std::string& prefix, bool downBias) const;

  VoxtralConfig config_;
  ml::WeightMap weights_;
};

}  // namespace mirel::voxtral::testing
