#pragma once
// Reading an evaluated MLX array as a dense row-major buffer.
#include <vector>

#include "mlx/array.h"

namespace mirel::ml::cpu {

// The array's elements in row-major order: its own buffer when it is already
// row-contiguous, else a copy gathered into `scratch`.
template <class T>
const T* rowMajor(const mlx::core::array& a, std::vector<T>& scratch);

}  // namespace mirel::ml::cpu
