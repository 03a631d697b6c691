#pragma once
// x W^T with W in MLX's affine-quantised layout (what mx::quantize writes),
// as one MLX operation whose CPU evaluation is our threaded kernel.
#include <optional>
#include <vector>

#include "mlx/array.h"
#include "ml/cpu/kernels.h"

namespace mirel::ml::cpu {

// x [..., K] float32; packed [N, K * bits / 32] uint32; scales and biases
// [N, K / groupSize] of one type, float32, float16 or bfloat16 (read as
// stored); an optional bias [N] is added (in the same operation).
// Returns [..., N]. Inputs of other float types go to
// MLX's own quantised product. Throws std::invalid_argument when the shapes,
// group size and bits do not fit together (before anything reads them).
// `rounding`: see InputRounding (ml/cpu/kernels.h).
mlx::core::array quantizedMatmul(const mlx::core::array& x, const mlx::core::array& packed,
                                 const mlx::core::array& scales, const mlx::core::array& biases, int groupSize,
                                 int bits, const std::optional<mlx::core::array>& bias = std::nullopt,
                                 InputRounding rounding = InputRounding::exact);

// One of several matrices over the same input (quantizedMatmuls).
struct QuantizedWeights {
  mlx::core::array packed, scales, biases;
  std::optional<mlx::core::array> bias;
};

// x through several matrices of its width at one group size and bits, as
// one operation: the same values as a quantizedMatmul each, but the inputs
// are summed (and rounded) once and the pool makes one pass over all the
// matrices' rows (a layer's query, key and value projections).
std::vector<mlx::core::array> quantizedMatmuls(const mlx::core::array& x, const std::vector<QuantizedWeights>& weights,
                                               int groupSize, int bits,
                                               InputRounding rounding = InputRounding::exact);

// The same checks alone: does this packed matrix with these scales and
// biases hold `inputDims` columns quantised at (groupSize, bits)?
void checkQuantizedMatrix(const mlx::core::array& packed, const mlx::core::array& scales,
                          const mlx::core::array& biases, int inputDims, int groupSize, int bits);

}  // namespace mirel::ml::cpu
