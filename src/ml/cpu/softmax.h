#pragma once
// Softmax over the last axis in float32 with a vectorised exp, split over the
// kernel pool (MLX's CPU softmax computes exp one value at a time).
#include "mlx/array.h"

namespace mirel::ml::cpu {

// float32 input; other types go to mx::softmax (computed in float32).
mlx::core::array softmax(const mlx::core::array& x);

}  // namespace mirel::ml::cpu
