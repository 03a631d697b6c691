#pragma once
// Token embedding table, weight [count, dims]. asLinear applies the table as
// an output projection (x W^T), for models whose logits share it. Quantisable
// like Linear, with the same "weight"/"scales"/"biases" layout.
#include <optional>

#include "ml/module.h"

namespace mirel::ml {

class Embedding : public Module, public Quantizable {
 public:
  // Rows start normal with standard deviation 1/sqrt(dims) (lazily drawn).
  Embedding(int count, int dims);

  // Integer ids of any shape -> [..., dims].
  mx::array operator()(const mx::array& ids) const;
  // [..., dims] -> [..., count].
  mx::array asLinear(const mx::array& x) const;

  void quantize(const QuantizeOptions& options) override;
  bool isQuantized() const override { return quantization_.has_value(); }
  // Rows of a quantised table come out in `type` whatever the scales' type.
  void setActivationType(mx::Dtype type) override { activationType_ = type; }

  int count() const { return count_; }
  int dims() const { return dims_; }
  mx::array& weight() { return weight_; }
  const mx::array& weight() const { return weight_; }
  // Quantised tables only.
  const mx::array& scales() const { return *scales_; }
  const mx::array& quantBiases() const { return *quantBiases_; }
  std::optional<QuantizeOptions> quantization() const { return quantization_; }

 private:
  int count_, dims_;
  mx::array weight_;
  std::optional<mx::array> scales_, quantBiases_;
  std::optional<QuantizeOptions> quantization_;
  std::optional<mx::Dtype> activationType_;
};

}  // namespace mirel::ml
