#pragma once
// x W^T with W in MLX's affine-quantised layout (what mx::quantize writes),
// as one MLX operation whose CPU evaluation is our threaded kernel.
#include <optional>

#include "mlx/array.h"

namespace mirel::ml::cpu {

// x [..., K] float32; packed [N, K * bits / 32] uint32; scales and biases
// [N, K / groupSize] of one type, float32, float16 or bfloat16 (read as
// stored); an optional bias [N] is added (in the same operation).
// Returns [..., N]. Inputs of other float types go to
// MLX's own quantised product. Throws std::invalid_argument when the shapes,
// group size and bits do not fit together (before anything reads them).
mlx::core::array quantizedMatmul(const mlx::core::array& x, const mlx::core::array& packed,
                                 const mlx::core::array& scales, const mlx::core::array& biases, int groupSize,
                                 int bits, const std::optional<mlx::core::array>& bias = std::nullopt);

// The same checks alone: does this packed matrix with these scales and
// biases hold `inputDims` columns quantised at (groupSize, bits)?
void checkQuantizedMatrix(const mlx::core::array& packed, const mlx::core::array& scales,
                          const mlx::core::array& biases, int inputDims, int groupSize, int bits);

}  // namespace mirel::ml::cpu
