#pragma once
// Fully connected layer, y = x W^T + b, with weight [out, in] as checkpoints
// store it. Quantised form (in place, or born so as QuantizedLinear): weight is
// packed uint32 [out, in * bits / 32] with "scales" and "biases"
// [out, in / groupSize], the layout of MLX's affine-quantised checkpoints.
#include <optional>

#include "ml/module.h"

namespace mirel::ml {

class Linear : public Module, public Quantizable {
 public:
  // Weights start uniform in +-1/sqrt(in), bias likewise (lazily drawn).
  Linear(int inputDims, int outputDims, bool bias = true);

  mx::array operator()(const mx::array& x) const;

  void quantize(const QuantizeOptions& options) override;
  bool isQuantized() const override { return quantization_.has_value(); }
  std::optional<QuantizeOptions> quantization() const { return quantization_; }

  int inputDims() const { return inputDims_; }
  int outputDims() const { return outputDims_; }
  bool hasBias() const { return bias_.has_value(); }

  // Direct access for tests and hand-built weights.
  mx::array& weight() { return weight_; }
  const mx::array& weight() const { return weight_; }
  mx::array& bias() { return *bias_; }
  const mx::array& scales() const { return *scales_; }
  const mx::array& quantBiases() const { return *quantBiases_; }

 private:
  int inputDims_, outputDims_;
  mx::array weight_;
  std::optional<mx::array> bias_;
  std::optional<mx::array> scales_, quantBiases_;
  std::optional<QuantizeOptions> quantization_;
};

// A Linear that is quantised from the start (its weights are meant to be
// loaded from a quantised checkpoint).
class QuantizedLinear : public Linear {
 public:
  QuantizedLinear(int inputDims, int outputDims, bool bias, const QuantizeOptions& options);
};

}  // namespace mirel::ml
