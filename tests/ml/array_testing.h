#pragma once
// Moving arrays between MLX and plain vectors so results can be checked
// against naive loops in double precision.
#include <cstdint>
#include <string>
#include <vector>

#include "mlx/array.h"

namespace mirel::ml::testing {

namespace mx = mlx::core;

// Every element as double, row-major, whatever the array's type or strides.
std::vector<double> values(const mx::array& a);
// Raw row-major bytes of a computed copy (for packed words).
std::vector<std::uint32_t> words(const mx::array& a);
mx::array floats(const std::vector<double>& v, const mx::Shape& shape);
// Deterministic values uniform in [-1, 1).
std::vector<double> randomValues(std::size_t n, unsigned seed);

// Largest |a - b| / (1 + |b|) element, and where.
struct Difference {
  double worst = 0;
  std::size_t at = 0;
};
Difference compare(const std::vector<double>& got, const std::vector<double>& want);

}  // namespace mirel::ml::testing
