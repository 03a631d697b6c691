#pragma once
// Attention over cached keys and values as one MLX operation, scores and
// softmax in float32, grouped-query heads reading their shared key/value head
// in place. With keys in rows and no window, a decoding step reads each
// head's cache once in slices of time, and a prompt's queries go in tiles
// through sgemm (memory stays a tile's scores per worker); otherwise a row
// at a time per head.
#include "mlx/array.h"

#include "ml/cpu/kernels.h"

namespace mirel::ml::cpu {

struct AttentionMask {
  // Query i of L sees keys up to position length - L + i (the queries are the
  // cache's last L positions).
  bool causal = false;
  // With causal: only the last `window` keys a query sees (0: all).
  int window = 0;
};

// queries [B, L, heads * D] (projected, heads not yet split); keys
// [B, kvHeads, T, D], or [B, kvHeads, D, T] when keysTransposed; values
// [B, kvHeads, T, D]; heads a multiple of kvHeads. Scores are
// scale * q . k. Returns [B, L, heads * D]. Cache views (strided along the
// batch or head axes) are read in place. Throws std::invalid_argument when
// the shapes disagree.
mlx::core::array attention(const mlx::core::array& queries, const mlx::core::array& keys,
                           const mlx::core::array& values, int heads, float scale, bool keysTransposed,
                           AttentionMask mask = {});

// A decoding step's few queries (at most 16) over keys in rows, no window,
// on plain buffers: what attention() runs for such a step, for callers that
// keep their caches outside an MLX graph.
void attendFewQueries(const AttentionJob& job);

}  // namespace mirel::ml::cpu
