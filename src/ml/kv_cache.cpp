/*
 * Keeps attention keys and values in arrays longer than the part in use, so that most of a step's
 * work is overwriting a slice. Two ways of writing share offset_, keys_ and values_:
 * updateAndFetch stays inside the MLX graph and moves offset_ itself, while nextSlot hands out raw
 * pointers and leaves offset_ to a later advance(). Both enlarge storage through grow. The mask
 * functions hold no state; they compare query positions with key positions.
 */
#include "ml/kv_cache.h"

#include <algorithm>
#include <stdexcept>

#include "mlx/ops.h"
#include "mlx/transforms.h"

namespace mirel::ml {

namespace mx = mlx::core;

namespace {

// `a` with its time axis (second to last) cut to [begin, end).
mx::array timeSlice(const mx::array& a, int begin, int end) {
  // Starting from zeros and the full shape leaves the other axes whole; only the time axis is
  // narrowed.
  mx::Shape start(a.ndim(), 0), stop = a.shape();
  start[a.ndim() - 2] = begin;
  stop[a.ndim() - 2] = end;
  return mx::slice(a, start, stop);
}

// With old storage the result has offset + positions time steps; without it just `positions`,
// which equals the callers' total only at offset 0.
mx::array grow(const std::optional<mx::array>& old, const mx::array& update, int offset, int positions) {
  mx::Shape shape = update.shape();
  shape[update.ndim() - 2] = positions;
  mx::array fresh = mx::zeros(shape, update.dtype());
  if (!old) return fresh;
  return mx::concatenate({timeSlice(*old, 0, offset), fresh}, static_cast<int>(update.ndim()) - 2);
}

}  // namespace

KVCache::KVCache(int step) : step_(step) {
  if (step <= 0) throw std::invalid_argument("KVCache step must be positive, got " + std::to_string(step));
}

int KVCache::capacity() const {
  return keys_ ? keys_->shape(-2) : 0;
}

void KVCache::reset() {
  offset_ = 0;
  keys_.reset();
  values_.reset();
}

std::pair<mx::array, mx::array> KVCache::updateAndFetch(const mx::array& keys, const mx::array& values) {
  if (keys.ndim() < 2 || values.ndim() < 2)
    throw std::invalid_argument("KVCache takes [..., T, D] arrays");
  int n = keys.shape(-2);
  if (values.shape(-2) != n) throw std::invalid_argument("KVCache keys and values differ in length");
  if (offset_ + n > capacity()) {
    // Storage ends on a whole number of steps past what this update needs;
    // the unused tail of the old storage is dropped.
    int total = ((offset_ + n + step_ - 1) / step_) * step_;
    if (!keys_) total = std::max(total, reserved_);
    // With step 256, offset 250 and 10 new positions, total is 512, so 262 zeroed positions follow
    // the 250 kept ones.
    int positions = total - offset_;
    keys_ = grow(keys_, keys, offset_, positions);
    values_ = grow(values_, values, offset_, positions);
  }
  int ax = static_cast<int>(keys.ndim()) - 2;
  mx::Shape start(keys.ndim(), 0), stop = keys_->shape();
  start[ax] = offset_;
  stop[ax] = offset_ + n;
  keys_ = mx::slice_update(*keys_, keys, start, stop);
  // Keys and values may differ in their last dimension, so the values need their own stop, while
  // start fits both.
  mx::Shape vstop = values_->shape();
  vstop[ax] = offset_ + n;
  values_ = mx::slice_update(*values_, values, start, vstop);
  offset_ += n;
  return {timeSlice(*keys_, 0, offset_), timeSlice(*values_, 0, offset_)};
}

// Does not move offset_: a second call before advance() yields the same slot. Growth replaces the
// buffers, so pointers from an earlier call must not be kept.
KVCache::Storage KVCache::nextSlot(int batch, int heads, int dims) {
  const mx::Shape one{batch, heads, 1, dims};
  if (keys_) {
    const mx::Shape held{batch, heads, capacity(), dims};
    if (keys_->shape() != held || values_->shape() != held || keys_->dtype() != mx::float32 ||
        values_->dtype() != mx::float32)
      throw std::invalid_argument("KVCache holds arrays of another shape or type than an in-place step writes");
  }
  if (offset_ + 1 > capacity()) {
    int total = ((offset_ + 1 + step_ - 1) / step_) * step_;
    if (!keys_) total = std::max(total, reserved_);
    const mx::array update = mx::zeros(one, mx::float32);
    keys_ = grow(keys_, update, offset_, total - offset_);
    values_ = grow(values_, update, offset_, total - offset_);
  }
  // Fresh storage is a broadcast zero and a grown one a lazy join: both
  // become buffers of their own before anything writes into them.
  for (auto* a : {&*keys_, &*values_}) {
    if (!a->is_available()) mx::eval(*a);
    // The flags describe the buffer only once it is evaluated. A broadcast zero of shape [1, 2,
    // 256, 4] has size 2048 but stores one element, so writes through its pointer would overrun
    // it.
    if (!a->flags().row_contiguous || a->data_size() != a->size()) {
      *a = mx::contiguous(*a);
      mx::eval(*a);
    }
  }
  return {keys_->data<float>(), values_->data<float>(), capacity()};
}

// For 2 queries at offset 3, the rows are 3 and 4 against columns 0 to 4: the first sees 0 to 3,
// the second 0 to 4.
mx::array causalMask(int queries, int offset) {
  mx::array rows = mx::expand_dims(mx::arange(offset, offset + queries), 1);
  mx::array cols = mx::expand_dims(mx::arange(0, offset + queries), 0);
  return mx::greater_equal(rows, cols);
}

mx::array slidingWindowMask(int queries, int keys, int window) {
  if (queries > keys || window <= 0)
    throw std::invalid_argument("slidingWindowMask needs queries <= keys and a positive window");
  // With 2 queries, 5 keys and window 3, the rows are 3 and 4: position 3 sees 1 to 3, position 4
  // sees 2 to 4.
  mx::array rows = mx::expand_dims(mx::arange(keys - queries, keys), 1);
  mx::array cols = mx::expand_dims(mx::arange(0, keys), 0);
  return mx::logical_and(mx::greater_equal(rows, cols), mx::less(mx::subtract(rows, cols), mx::array(window)));
}

}  // namespace mirel::ml
