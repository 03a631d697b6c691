#pragma once
// One-dimensional convolution over [N, L, in] inputs with weight [out, k, in]
// (MLX's channels-last layout, as MLX checkpoints store it) and bias [out].
// Output length: (L + 2 * padding - k) / stride + 1.
#include <optional>

#include "ml/module.h"

namespace mirel::ml {

class Conv1d : public Module {
 public:
  Conv1d(int inputChannels, int outputChannels, int kernelSize, int stride = 1, int padding = 0, bool bias = true);

  mx::array operator()(const mx::array& x) const;

  mx::array& weight() { return weight_; }
  mx::array& bias() { return *bias_; }

 private:
  int stride_, padding_;
  mx::array weight_;
  std::optional<mx::array> bias_;
};

}  // namespace mirel::ml
