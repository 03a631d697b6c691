/*
 * Gives kernels plain pointers into an evaluated array whose strides may be anything. rowMajor
 * passes back the array's own buffer or has gather fill the caller's scratch, while stridedRows
 * copies nothing and just tests whether the layout is already dense rows at one spacing. Both read
 * strides, so the array must be evaluated first.
 */
#include "ml/cpu/row_major.h"

#include <cstdint>

namespace mirel::ml::cpu {

namespace {

// Recurses one axis per call. dst is a reference, so sibling calls carry on writing where the
// previous one stopped.
template <class T>
void gather(const T* src, const mlx::core::array& a, int dim, T*& dst) {
  const int size = a.shape(dim);
  const auto stride = a.strides()[dim];
  if (dim + 1 == static_cast<int>(a.ndim())) {
    for (int i = 0; i < size; ++i) *dst++ = src[i * stride];
    return;
  }
  for (int i = 0; i < size; ++i) gather(src + i * stride, a, dim + 1, dst);
}

}  // namespace

// The result points into either a or scratch, so both must outlive its use.
template <class T>
const T* rowMajor(const mlx::core::array& a, std::vector<T>& scratch) {
  if (a.flags().row_contiguous) return a.data<T>();
  scratch.resize(a.size());
  T* out = scratch.data();
  // A scalar has no axis for gather to index.
  if (a.ndim() == 0) {
    scratch[0] = *a.data<T>();
  } else {
    gather(a.data<T>(), a, 0, out);
  }
  return scratch.data();
}

std::optional<StridedRows> stridedRows(const mlx::core::array& a) {
  if (a.ndim() == 0 || a.strides().back() != 1) return std::nullopt;
  const int last = static_cast<int>(a.ndim()) - 1;
  StridedRows r{1, static_cast<std::size_t>(a.shape(last))};
  // The leading axes, from the innermost out, must step by whole rows.
  bool first = true;
  for (int d = last - 1; d >= 0; --d) {
    if (a.shape(d) == 1) continue;
    if (a.strides()[d] <= 0) return std::nullopt;
    const auto stride = static_cast<std::size_t>(a.strides()[d]);
    // Shape [2, 3, 4] with strides [30, 10, 1] gives stride 10 and 3 rows, then 30 == 10 * 3 makes
    // it 6 rows.
    if (first) r.stride = stride;
    else if (stride != r.stride * r.rows) return std::nullopt;
    first = false;
    r.rows *= static_cast<std::size_t>(a.shape(d));
  }
  if (r.stride < static_cast<std::size_t>(a.shape(last))) return std::nullopt;
  return r;
}

template const float* rowMajor<float>(const mlx::core::array&, std::vector<float>&);
template const std::uint32_t* rowMajor<std::uint32_t>(const mlx::core::array&, std::vector<std::uint32_t>&);
template const std::uint16_t* rowMajor<std::uint16_t>(const mlx::core::array&, std::vector<std::uint16_t>&);

}  // namespace mirel::ml::cpu
