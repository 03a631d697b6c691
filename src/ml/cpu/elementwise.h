#pragma once
// Element-wise functions the models apply to whole activations, vectorised
// and split over the kernel pool (MLX's CPU loops compute erf one value at a
// time).
#include "mlx/array.h"

namespace mirel::ml::cpu {

// x * (1 + erf(x / sqrt 2)) / 2, erf to 1.5e-7; float32 (other types go to
// MLX's own operations).
mlx::core::array gelu(const mlx::core::array& x);

// gate * sigmoid(gate) * up, the gated activation of SwiGLU MLPs, in one
// pass; float32 arrays of one shape (anything else goes to MLX's own
// operations).
mlx::core::array swiglu(const mlx::core::array& gate, const mlx::core::array& up);

}  // namespace mirel::ml::cpu
