#pragma once
// Pieces the encoder and the decoder share: the exact GELU, SwiGLU, heads
// and attention over a sliding window.
#include <memory>
#include <vector>

#include "ml/linear.h"
#include "ml/module.h"
#include "ml/rotating_kv_cache.h"

namespace mirel::voxtral {

namespace mx = mlx::core;

// One rotating cache per layer; the caller keeps them between steps.
using VoxtralCaches = std::vector<std::shared_ptr<ml::RotatingKVCache>>;

// z * (1 + erf(z / sqrt 2)) / 2
mx::array exactGelu(const mx::array& z);

// [B, L, heads * headDim] -> [B, heads, L, headDim] and back.
mx::array splitHeads(const mx::array& x, int heads, int headDim);
mx::array joinHeads(const mx::array& x);

// Queries [B, H, L, D] against keys and values [B, Hkv, K, D] that end with
// the queries' own positions, in time order unless L is 1. A query sees the
// `window` newest keys up to its own position; runs of H / Hkv query heads
// share one key/value head. Returns the heads joined, [B, L, H * D]. Up to
// kFewQueries queries (decoding, a streaming step) go through the CPU
// kernels' attention; longer runs through MLX's matrix products.
inline constexpr int kFewQueries = 16;
mx::array windowedAttention(const mx::array& q, const mx::array& k, const mx::array& v, float scale, int window);

// down_proj(SiLU(gate_proj(x)) * up_proj(x))
class VoxtralSwiGLU : public ml::Module {
 public:
  VoxtralSwiGLU(int dim, int hiddenDim, bool downBias);
  mx::array operator()(const mx::array& x) const;

  ml::Linear gate_proj, up_proj, down_proj;
};

// Multi-head (or grouped-query) self-attention with interleaved rotary
// positions over all of headDim, and an optional rotating cache.
class VoxtralSelfAttention : public ml::Module {
 public:
  struct Shape {
    int dim, heads, kvHeads, headDim;
    float ropeTheta;
    int window;
    bool biases;  // q, v and o projections carry a bias (the encoder's)
  };
  explicit VoxtralSelfAttention(const Shape& shape);

  // x [B, L, dim]; positions start at the cache's offset, else at `offset`.
  mx::array operator()(const mx::array& x, int offset, ml::RotatingKVCache* cache) const;

  int nHeads, nKVHeads, headDim;
  float scale, ropeTheta;
  int window;
  ml::Linear q_proj, k_proj, v_proj, o_proj;
};

}  // namespace mirel::voxtral
