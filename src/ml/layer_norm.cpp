/*
 * Registers weight and bias only when affine; otherwise both optionals stay empty and go to the
 * CPU kernel that way.
 */
#include "ml/layer_norm.h"

#include "ml/cpu/elementwise.h"
#include "mlx/ops.h"

namespace mirel::ml {

LayerNorm::LayerNorm(int dims, float eps, bool affine) : eps_(eps) {
  if (!affine) return;
  weight_ = mx::ones({dims});
  bias_ = mx::zeros({dims});
  registerParameter("weight", *weight_);
  registerParameter("bias", *bias_);
}

mx::array LayerNorm::operator()(const mx::array& x) const {
  return cpu::layerNorm(x, weight_, bias_, eps_);
}

}  // namespace mirel::ml
