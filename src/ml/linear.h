#pragma once
// Fully connected layer, y = x W^T + b, with weight [out, in] as checkpoints
// store it. Quantised form (in place, or born so as QuantizedLinear): weight is
// packed uint32 [out, in * bits / 32] with "scales" and "biases"
// [out, in / groupSize], the layout of MLX's affine-quantised checkpoints.
#include <optional>
#include <vector>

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

  // Quantised products of a few rows may round each input row to eight bits
  // per group and take the integer kernel (ml/cpu/kernels.h, InputRounding):
  // for layers whose outputs tolerate that, where the products are bound by
  // unpacking rather than by reading the weights. Off by default.
  void setInt8Inputs(bool allowed) { int8Inputs_ = allowed; }
  bool int8Inputs() const { return int8Inputs_; }

  int inputDims() const { return inputDims_; }
  int outputDims() const { return outputDims_; }
  bool hasBias() const { return bias_.has_value(); }

  // Direct access for tests and hand-built weights.
  mx::array& weight() { return weight_; }
  const mx::array& weight() const { return weight_; }
  mx::array& bias() { return *bias_; }
  const mx::array& bias() const { return *bias_; }
  const mx::array& scales() const { return *scales_; }
  const mx::array& quantBiases() const { return *quantBiases_; }

 private:
  int inputDims_, outputDims_;
  mx::array weight_;
  std::optional<mx::array> bias_;
  std::optional<mx::array> scales_, quantBiases_;
  std::optional<QuantizeOptions> quantization_;
  bool int8Inputs_ = false;
};

// x through several layers of its width (a layer's query, key and value
// projections): quantised layers of one setting and one int8Inputs as one
// operation (cpu::quantizedMatmuls: the inputs read once, one pass of the
// kernel pool), any others each on its own. The same values as calling each.
std::vector<mx::array> applyTogether(const mx::array& x, const std::vector<const Linear*>& layers);

// A Linear that is quantised from the start (its weights are meant to be
// loaded from a quantised checkpoint).
class QuantizedLinear : public Linear {
 public:
  QuantizedLinear(int inputDims, int outputDims, bool bias, const QuantizeOptions& options);
};

}  // namespace mirel::ml
