/*
 * Computes fully connected layers by handing the product to one of two CPU kernels, chosen by
 * whether quantization_ is set. Quantising replaces the weight in place and adds scales and biases
 * as further parameters, after which calls take the quantised kernel. Several layers fed the same
 * input can share one kernel call when their settings agree.
 */
#include "ml/linear.h"

#include <cmath>
#include <stdexcept>

#include "mlx/ops.h"
#include "mlx/random.h"
#include "ml/cpu/float_matmul.h"
#include "ml/cpu/quantized_matmul.h"

namespace mirel::ml {

namespace {

mx::array uniformInit(const mx::Shape& shape, int fanIn) {
  float scale = 1.0f / std::sqrt(static_cast<float>(fanIn));
  return mx::random::uniform(-scale, scale, shape);
}

}  // namespace

Linear::Linear(int inputDims, int outputDims, bool bias)
    : inputDims_(inputDims), outputDims_(outputDims), weight_(uniformInit({outputDims, inputDims}, inputDims)) {
  if (inputDims <= 0 || outputDims <= 0)
    throw std::invalid_argument("Linear needs positive sizes, got " + std::to_string(inputDims) + " -> " +
                                std::to_string(outputDims));
  registerParameter("weight", weight_);
  if (bias) {
    // The range follows the input width here too, not the bias's own length.
    bias_ = uniformInit({outputDims}, inputDims);
    registerParameter("bias", *bias_);
  }
}

// The scales and quantisation biases can be dereferenced once quantization_ is set, because
// quantize fills them before it sets that field.
mx::array Linear::operator()(const mx::array& x) const {
  // The bias is added inside the product: one operation fewer per layer.
  return quantization_ ? cpu::quantizedMatmul(x, weight_, *scales_, *quantBiases_, quantization_->groupSize,
                                              quantization_->bits, bias_,
                                              int8Inputs_ ? cpu::InputRounding::int8 : cpu::InputRounding::exact)
                       : cpu::floatMatmul(x, weight_, bias_);
}

std::vector<mx::array> applyTogether(const mx::array& x, const std::vector<const Linear*>& layers) {
  const Linear* first = layers.empty() ? nullptr : layers.front();
  bool together = first != nullptr && first->isQuantized();
  // One float layer or one differing setting sends the whole list down the separate path; matching
  // layers are not grouped among themselves. An empty list also goes there and gives an empty
  // result.
  for (const Linear* l : layers)
    together = together && l->isQuantized() && l->quantization()->groupSize == first->quantization()->groupSize &&
               l->quantization()->bits == first->quantization()->bits && l->int8Inputs() == first->int8Inputs();
  std::vector<mx::array> outputs;
  if (!together) {
    for (const Linear* l : layers) outputs.push_back((*l)(x));
    return outputs;
  }
  std::vector<cpu::QuantizedWeights> weights;
  for (const Linear* l : layers)
    weights.push_back({l->weight(), l->scales(), l->quantBiases(),
                       l->hasBias() ? std::optional<mx::array>(l->bias()) : std::nullopt});
  return cpu::quantizedMatmuls(x, weights, first->quantization()->groupSize, first->quantization()->bits,
                               first->int8Inputs() ? cpu::InputRounding::int8 : cpu::InputRounding::exact);
}

// A repeated call returns before looking at its options, so the first settings stay. The checks
// come before any member changes, so a throw leaves the layer in float form.
void Linear::quantize(const QuantizeOptions& options) {
  if (quantization_) return;
  validateQuantizeOptions(options);
  if (inputDims_ % options.groupSize != 0)
    throw std::invalid_argument("input width " + std::to_string(inputDims_) + " is not a multiple of group size " +
                                std::to_string(options.groupSize));
  auto parts = mx::quantize(weight_, options.groupSize, options.bits);
  // The registered slot is the address of weight_, so assigning to it keeps the "weight" entry
  // valid. Only the two new arrays need registering.
  weight_ = parts[0];
  scales_ = parts[1];
  quantBiases_ = parts[2];
  quantization_ = options;
  registerParameter("scales", *scales_);
  registerParameter("biases", *quantBiases_);
}

QuantizedLinear::QuantizedLinear(int inputDims, int outputDims, bool bias, const QuantizeOptions& options)
    : Linear(inputDims, outputDims, bias) {
  quantize(options);
}

}  // namespace mirel::ml
