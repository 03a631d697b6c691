#pragma once
// Layer normalisation over the last axis: (x - mean) / sqrt(var + eps) * w + b.
#include <optional>

#include "ml/module.h"

namespace mirel::ml {

class LayerNorm : public Module {
 public:
  // affine: learnable "weight" (ones) and "bias" (zeros).
  explicit LayerNorm(int dims, float eps = 1e-5f, bool affine = true);

  mx::array operator()(const mx::array& x) const;

  mx::array& weight() { return *weight_; }
  mx::array& bias() { return *bias_; }

 private:
  float eps_;
  std::optional<mx::array> weight_, bias_;
};

}  // namespace mirel::ml
