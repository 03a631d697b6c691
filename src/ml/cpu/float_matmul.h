#pragma once
// x W^T for float32 weights [N, K] as the layers use it. A handful of rows
// (a decoding step) goes to our threaded kernel, which reads W once and
// costs no OpenBLAS thread hand-off; more rows go to MLX's product (OpenBLAS).
#include "mlx/array.h"

namespace mirel::ml::cpu {

mlx::core::array floatMatmul(const mlx::core::array& x, const mlx::core::array& weight);

}  // namespace mirel::ml::cpu
