/*
 * Looks up token rows and projects back onto the same table, in float or quantised form. quantize
 * swaps the float weight for packed words plus scales and biases, and from then on quantization_
 * decides which path the lookup and asLinear take.
 */
#include "ml/embedding.h"

#include <cmath>
#include <stdexcept>

#include "mlx/ops.h"
#include "mlx/random.h"
#include "ml/cpu/float_matmul.h"
#include "ml/cpu/quantized_matmul.h"

namespace mirel::ml {

Embedding::Embedding(int count, int dims)
    : count_(count),
      dims_(dims),
      weight_(mx::random::normal({count, dims}, mx::float32, 0.0f, 1.0f / std::sqrt(static_cast<float>(dims)))) {
  if (count <= 0 || dims <= 0)
    throw std::invalid_argument("Embedding needs positive sizes, got " + std::to_string(count) + " x " +
                                std::to_string(dims));
  registerParameter("weight", weight_);
}

mx::array Embedding::operator()(const mx::array& ids) const {
  if (!quantization_) return mx::take(weight_, ids, 0);
  // Only the rows asked for are dequantised.
  mx::array rows = mx::take(weight_, ids, 0);
  // Scales and biases have one row per token, as the packed weight does, so the same ids pick
  // matching rows.
  mx::array s = mx::take(*scales_, ids, 0);
  mx::array b = mx::take(*quantBiases_, ids, 0);
  // Dequantised in the activations' type: scale * q + bias rounded as a
  // table loaded in that type would round it.
  if (activationType_ && s.dtype() != *activationType_) {
    s = mx::astype(s, *activationType_);
    b = mx::astype(b, *activationType_);
  }
  return mx::dequantize(rows, s, b, quantization_->groupSize, quantization_->bits);
}

mx::array Embedding::asLinear(const mx::array& x) const {
  if (!quantization_) return cpu::floatMatmul(x, weight_);
  return cpu::quantizedMatmul(x, weight_, *scales_, *quantBiases_, quantization_->groupSize, quantization_->bits);
}

void Embedding::quantize(const QuantizeOptions& options) {
  // A second call does nothing, as weight_ then holds packed words rather than floats.
  if (quantization_) return;
  validateQuantizeOptions(options);
  // Checked before any member changes, so a throw leaves the float table intact. A width of 512 in
  // groups of 64 gives 8 scales per row.
  if (dims_ % options.groupSize != 0)
    throw std::invalid_argument("width " + std::to_string(dims_) + " is not a multiple of group size " +
                                std::to_string(options.groupSize));
  auto parts = mx::quantize(weight_, options.groupSize, options.bits);
  weight_ = parts[0];
  scales_ = parts[1];
  quantBiases_ = parts[2];
  // Set once all three arrays are in place, because the other methods dereference scales_ and
  // quantBiases_ on its word.
  quantization_ = options;
  registerParameter("scales", *scales_);
  registerParameter("biases", *quantBiases_);
}

}  // namespace mirel::ml
