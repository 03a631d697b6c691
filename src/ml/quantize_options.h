#pragma once
// Settings of MLX's affine quantisation: each group of `groupSize` weights
// along the input axis shares a scale and an offset, and each weight is stored
// in `bits` bits packed into uint32 words.

namespace mirel::ml {

struct QuantizeOptions {
  int groupSize = 64;  // 32, 64 or 128
  int bits = 4;        // 2, 3, 4, 5, 6 or 8
};

// Throws std::invalid_argument naming the setting that MLX cannot use.
void validateQuantizeOptions(const QuantizeOptions& options);

}  // namespace mirel::ml
