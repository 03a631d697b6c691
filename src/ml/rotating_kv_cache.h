#pragma once
// Keys and values of one attention layer over a sliding window: at most
// `maxSize` positions stay (the first `keep` of them always), older ones are
// dropped as new ones come. Arrays are [..., T, D] as in KVCache.
//
//   RotatingKVCache cache(/*maxSize=*/750);
//   auto [k, v] = cache.updateAndFetch(newKeys, newValues);
//
// What an update returns:
// - one position, once the window is full: the whole window in storage
//   order, which is rotated (attend without a mask; order does not matter);
// - otherwise: the kept positions in time order followed by the new ones, the
//   window before the first new position (maxSize - 1 of them at most) and
//   all new positions. Mask it with slidingWindowMask(T, keys, maxSize).
// offset() counts every position ever added.
//
// Runs of a few positions at a time (a streaming encoder's chunks) append in
// place behind the window with room to spare, so a step copies only its own
// positions; the window moves to the front of a fresh buffer when the room
// runs out, once per `step` positions.
#include <optional>
#include <utility>

#include "mlx/array.h"

namespace mirel::ml {

class RotatingKVCache {
 public:
  explicit RotatingKVCache(int maxSize, int keep = 0, int step = 256);

  std::pair<mlx::core::array, mlx::core::array> updateAndFetch(const mlx::core::array& keys,
                                                               const mlx::core::array& values);

  // Positions added since creation: the position of the next token.
  int offset() const { return offset_; }
  // Positions held now (at most maxSize()).
  int size() const { return size_; }
  int maxSize() const { return maxSize_; }
  // Computes the held keys and values, so that the next update's graph starts
  // from data rather than from every earlier step.
  void eval();

 private:
  void appendOne(const mlx::core::array& keys, const mlx::core::array& values);
  std::pair<mlx::core::array, mlx::core::array> appendMany(const mlx::core::array& keys,
                                                           const mlx::core::array& values);
  std::optional<std::pair<mlx::core::array, mlx::core::array>> appendInPlace(const mlx::core::array& keys,
                                                                            const mlx::core::array& values);
  void toFront();
  mlx::core::array timeOrdered(const mlx::core::array& a) const;

  int maxSize_, keep_, step_;
  int offset_ = 0;
  int size_ = 0;   // positions held
  int write_ = 0;  // storage index of the next single-position write
  int start_ = 0;  // storage index of the oldest held position after in-place runs (then in time order)
  std::optional<mlx::core::array> keys_, values_;
};

}  // namespace mirel::ml
