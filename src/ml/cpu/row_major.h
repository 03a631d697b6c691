#pragma once
// Reading an evaluated MLX array as a dense row-major buffer.
#include <cstddef>
#include <optional>
#include <vector>

#include "mlx/array.h"

namespace mirel::ml::cpu {

// The array's elements in row-major order: its own buffer when it is already
// row-contiguous, else a copy gathered into `scratch`.
template <class T>
const T* rowMajor(const mlx::core::array& a, std::vector<T>& scratch);

// The array as rows of its last axis, each dense, one stride apart (a slice
// of a wider matrix's columns, such as one part of a split); nothing when its
// layout is not that.
struct StridedRows {
  std::size_t rows = 0, stride = 0;
};
std::optional<StridedRows> stridedRows(const mlx::core::array& a);

}  // namespace mirel::ml::cpu
