#pragma once
// Keys and values of one attention layer across decoding steps. Arrays are
// [..., T, D] (time second to last, e.g. [B, heads, T, headDim]); storage is
// allocated `step` positions at a time so a decoding step writes into place
// instead of concatenating the whole history.
#include <optional>
#include <utility>

#include "mlx/array.h"

namespace mirel::ml {

class KVCache {
 public:
  explicit KVCache(int step = 256);

  // Appends at offset() and returns all keys and values cached so far
  // (positions 0 .. offset() + T).
  std::pair<mlx::core::array, mlx::core::array> updateAndFetch(const mlx::core::array& keys,
                                                               const mlx::core::array& values);

  // Positions filled so far: the position of the next token.
  int offset() const { return offset_; }
  // Positions allocated.
  int capacity() const;
  // The first update allocates room for at least this many positions, so a
  // known prompt and answer never regrow the cache (a regrowth holds the old
  // and the new storage at once).
  void reserve(int positions) { reserved_ = positions; }
  void reset();

  // For a step that writes its keys and values in place rather than through
  // an MLX graph: storage [batch, heads, capacity, dims] in float32, dense and
  // evaluated, with room for position offset(), grown as updateAndFetch grows
  // it. The writer fills that position of each head, then advance() counts
  // it. Throws std::invalid_argument when the cache holds arrays of another
  // shape or type.
  struct Storage {
    float* keys;
    float* values;
    int capacity;
  };
  Storage nextSlot(int batch, int heads, int dims);
  void advance() { ++offset_; }

 private:
  int step_;
  int offset_ = 0;
  int reserved_ = 0;
  std::optional<mlx::core::array> keys_, values_;
};

// [queries, offset + queries] boolean mask: query i (at position offset + i)
// sees every key position up to its own.
mlx::core::array causalMask(int queries, int offset = 0);

// [queries, keys] boolean mask for queries that are the newest `queries` of
// `keys` positions in time order: each sees itself and the window - 1
// positions before it (position p sees p - window + 1 ... p).
mlx::core::array slidingWindowMask(int queries, int keys, int window);

}  // namespace mirel::ml
