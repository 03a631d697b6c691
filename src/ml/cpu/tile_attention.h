#pragma once
// Attention of many query positions over many keys without a mask (an audio
// encoder's self-attention), heads side by side in the feature axis. Scores,
// softmax and weighted values run a block of queries at a time in the core's
// cache, over the kernel pool, instead of through a [heads, T, S] scores
// matrix in memory and a chain of small operations.
#include "mlx/array.h"

namespace mirel::ml::cpu {

// q [B, T, C], k and v [B, S, C], C = heads * D: out [B, T, C] with
// out[b, t, h*D + d] = sum_s softmax_s(scale * q_h[t] . k_h[s]) v_h[s, d].
// float32 (other types go to MLX's operations).
mlx::core::array tileAttention(const mlx::core::array& q, const mlx::core::array& k, const mlx::core::array& v,
                               int heads, float scale);

}  // namespace mirel::ml::cpu
