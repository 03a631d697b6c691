#pragma once
// x W^T for float32 weights [N, K] as the layers use it. A handful of rows
// (a decoding step) goes to our threaded kernel, which reads W once and
// costs no OpenBLAS thread hand-off; many rows (an audio window) to our tile
// kernel over the pool with W packed once per call; the rows between, where
// packing would cost too much beside the product, to MLX's (OpenBLAS).
// Float16 weights with a handful of rows are read as stored by the same
// kernel, widened as it reads them.
#include <optional>

#include "mlx/array.h"

namespace mirel::ml::cpu {

// x [..., K] W^T (+ bias [N]) as one operation.
mlx::core::array floatMatmul(const mlx::core::array& x, const mlx::core::array& weight,
                             const std::optional<mlx::core::array>& bias = std::nullopt);

}  // namespace mirel::ml::cpu
