/*
 * Stores a tensor as one shared byte buffer and finds elements in it through strides. The
 * constructors size the buffer from shape and strides; value and setValue turn a linear index into
 * a storage offset and convert when the elements are float16. Writes through one copy show in the
 * others.
 */
#include "platform/coreml/multi_array.h"

#include <cstring>
#include <stdexcept>

#include "platform/coreml/float16.h"

namespace mirel::platform::coreml {

namespace {

std::size_t elementSize(ElementType type) { return type == ElementType::float32 ? 4 : 2; }

// Works from the last dimension back: shape {2, 3, 4} gives strides {12, 4, 1}.
std::vector<std::int64_t> contiguousStrides(const std::vector<std::int64_t>& shape) {
  std::vector<std::int64_t> strides(shape.size(), 1);
  std::int64_t stride = 1;
  for (std::size_t d = shape.size(); d-- > 0;) {
    strides[d] = stride;
    stride *= shape[d];
  }
  return strides;
}

}  // namespace

// The shape is copied, not moved, into the first argument, since the second reads it too and the
// order of evaluation is not fixed.
MultiArray::MultiArray(std::vector<std::int64_t> shape, ElementType type)
    : MultiArray(shape, contiguousStrides(shape), type) {}

MultiArray::MultiArray(std::vector<std::int64_t> shape, std::vector<std::int64_t> strides, ElementType type)
    : shape_(std::move(shape)), strides_(std::move(strides)), type_(type) {
  if (strides_.size() != shape_.size()) throw std::invalid_argument("MultiArray: one stride per dimension");
  std::size_t span = 1;
  bool empty = false;
  for (std::size_t d = 0; d < shape_.size(); ++d) {
    if (shape_[d] < 0 || strides_[d] < 0) throw std::invalid_argument("MultiArray: negative size or stride");
    if (shape_[d] == 0) empty = true;
    else span += static_cast<std::size_t>((shape_[d] - 1) * strides_[d]);
  }
  storage_ = std::make_shared<std::vector<std::byte>>(empty ? 0 : span * elementSize(type_));
}

std::size_t MultiArray::count() const {
  // An empty shape counts as one element, a scalar; a dimension of size 0 makes the count 0.
  std::size_t n = 1;
  for (auto s : shape_) n *= static_cast<std::size_t>(s);
  return n;
}

bool MultiArray::isContiguous() const {
  std::int64_t expected = 1;
  for (std::size_t d = shape_.size(); d-- > 0;) {
    if (shape_[d] > 1) {
      if (strides_[d] != expected) return false;
      expected *= shape_[d];
    }
  }
  return true;
}

float* MultiArray::float32Data() {
  if (type_ != ElementType::float32) throw std::logic_error("MultiArray: not float32");
  return reinterpret_cast<float*>(storage_->data());
}
const float* MultiArray::float32Data() const {
  if (type_ != ElementType::float32) throw std::logic_error("MultiArray: not float32");
  return reinterpret_cast<const float*>(storage_->data());
}
std::uint16_t* MultiArray::float16Data() {
  if (type_ != ElementType::float16) throw std::logic_error("MultiArray: not float16");
  return reinterpret_cast<std::uint16_t*>(storage_->data());
}
const std::uint16_t* MultiArray::float16Data() const {
  if (type_ != ElementType::float16) throw std::logic_error("MultiArray: not float16");
  return reinterpret_cast<const std::uint16_t*>(storage_->data());
}

std::size_t MultiArray::offsetOf(std::size_t linearIndex) const {
  // Also keeps the modulo below from dividing by zero, since a dimension of size 0 makes count() 0
  // and so refuses any index.
  if (linearIndex >= count()) throw std::out_of_range("MultiArray: index beyond the shape");
  std::size_t offset = 0;
  // Peels off the last dimension first. For shape {2, 3} with strides {8, 1}, index 4 gives column
  // 1 and row 1, so the offset is 1 + 8 = 9.
  for (std::size_t d = shape_.size(); d-- > 0;) {
    const auto size = static_cast<std::size_t>(shape_[d]);
    offset += (linearIndex % size) * static_cast<std::size_t>(strides_[d]);
    linearIndex /= size;
  }
  return offset;
}

float MultiArray::value(std::size_t linearIndex) const {
  const std::size_t at = offsetOf(linearIndex);
  if (type_ == ElementType::float32) return float32Data()[at];
  return halfToFloat(float16Data()[at]);
}

void MultiArray::setValue(std::size_t linearIndex, float value) {
  const std::size_t at = offsetOf(linearIndex);
  if (type_ == ElementType::float32) {
    float32Data()[at] = value;
  } else {
    // Rounds, so value() may return something else than was set; 65520 comes back as infinity.
    float16Data()[at] = floatToHalf(value);
  }
}

}  // namespace mirel::platform::coreml
