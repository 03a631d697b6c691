#pragma once
// A model's input or output tensor: a shape, strides in elements, and
// float32 or float16 storage. Copies share the storage (an output handed on
// to the next model is the same array, as with Core ML).
//
//   MultiArray features({1, 2000, 128}, ElementType::float32);   // zeros
//   float* rows = features.float32Data();
//   float v = output.value(i);   // linear index, through the strides
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace mirel::platform::coreml {

enum class ElementType { float32, float16 };

class MultiArray {
 public:
  // Contiguous (last dimension fastest), every element 0.
  MultiArray(std::vector<std::int64_t> shape, ElementType type);
  // Laid out by `strides` (elements); the storage covers the largest offset.
  // Throws std::invalid_argument for a negative size or stride.
  MultiArray(std::vector<std::int64_t> shape, std::vector<std::int64_t> strides, ElementType type);

  const std::vector<std::int64_t>& shape() const { return shape_; }
  const std::vector<std::int64_t>& strides() const { return strides_; }
  ElementType type() const { return type_; }
  // Elements the shape holds.
  std::size_t count() const;
  // Whether the strides are the contiguous ones of the shape (dimensions of
  // size 1 may have any stride).
  bool isContiguous() const;

  void* data() { return storage_->data(); }
  const void* data() const { return storage_->data(); }
  // Typed views of the storage; throw std::logic_error for the other type.
  float* float32Data();
  const float* float32Data() const;
  std::uint16_t* float16Data();
  const std::uint16_t* float16Data() const;

  // Element at a linear (row-major) index of the shape, through the strides.
  float value(std::size_t linearIndex) const;
  void setValue(std::size_t linearIndex, float value);

 private:
  std::size_t offsetOf(std::size_t linearIndex) const;

  std::vector<std::int64_t> shape_;
  std::vector<std::int64_t> strides_;
  ElementType type_;
  std::shared_ptr<std::vector<std::byte>> storage_;
};

}  // namespace mirel::platform::coreml
