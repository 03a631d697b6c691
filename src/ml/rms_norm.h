#pragma once
// Root-mean-square normalisation over the last axis: x / sqrt(mean(x^2) + eps) * w.
#include "ml/module.h"

namespace mirel::ml {

class RMSNorm : public Module {
 public:
  explicit RMSNorm(int dims, float eps = 1e-5f);

  mx::array operator()(const mx::array& x) const;

  mx::array& weight() { return weight_; }
  const mx::array& weight() const { return weight_; }
  float eps() const { return eps_; }

 private:
  float eps_;
  mx::array weight_;
};

}  // namespace mirel::ml
