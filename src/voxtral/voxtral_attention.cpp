/*
 * Runs rotary self-attention over a sliding window, and the gated feed-forward step. Input is
 * projected to queries, keys and values, split into heads, rotated by position, optionally
 * extended with cached keys and values, and then attended to, joined and projected back.
 * windowedAttention picks the kernel and the mask from the number of queries and keys.
 */
#include "voxtral/voxtral_attention.h"

#include <cmath>

#include "mlx/fast.h"
#include "mlx/ops.h"

#include "ml/cpu/attention.h"
#include "ml/cpu/elementwise.h"
#include "ml/kv_cache.h"

namespace mirel::voxtral {

mx::array exactGelu(const mx::array& z) {
  // One vectorised kernel over the pool (MLX's erf runs one value at a time);
  // other types get MLX's own operations.
  return ml::cpu::gelu(z);
}

// Reshaping comes before the transpose: going straight to [B, heads, L, headDim] would mix values
// of different positions.
mx::array splitHeads(const mx::array& x, int heads, int headDim) {
  return mx::transpose(mx::reshape(x, {x.shape(0), x.shape(1), heads, headDim}), {0, 2, 1, 3});
}

mx::array joinHeads(const mx::array& x) {
  return mx::reshape(mx::transpose(x, {0, 2, 1, 3}), {x.shape(0), x.shape(2), x.shape(1) * x.shape(3)});
}

mx::array windowedAttention(const mx::array& q, const mx::array& k, const mx::array& v, float scale, int window) {
  const int heads = q.shape(1), queries = q.shape(2), keys = k.shape(-2);
  if (queries <= kFewQueries) {
    // One pass per head over the cache in place; a single query sees every
    // key it is given, in whatever order the cache holds them.
    const ml::cpu::AttentionMask mask{queries > 1, queries > 1 ? window : 0};
    // This kernel takes the queries with heads joined, while keys and values stay split.
    return ml::cpu::attention(joinHeads(q), k, v, heads, scale, false, mask);
  }
  // With no more keys than the window holds, none can be too old, so the causal rule alone is
  // enough. 300 keys under a window of 750 take this path.
  if (keys <= window) return joinHeads(mx::fast::scaled_dot_product_attention(q, k, v, scale, "causal"));
  // Here the oldest keys lie outside some query's window, so an explicit mask has to hide them as
  // well as the later ones.
  return joinHeads(
      mx::fast::scaled_dot_product_attention(q, k, v, scale, "", ml::slidingWindowMask(queries, keys, window)));
}

VoxtralSwiGLU::VoxtralSwiGLU(int dim, int hiddenDim, bool downBias)
    : gate_proj(dim, hiddenDim, false), up_proj(dim, hiddenDim, false), down_proj(hiddenDim, dim, downBias) {
  registerModule("gate_proj", gate_proj);
  registerModule("up_proj", up_proj);
  registerModule("down_proj", down_proj);
}

mx::array VoxtralSwiGLU::operator()(const mx::array& x) const {
  const std::vector<mx::array> gateUp = ml::applyTogether(x, {&gate_proj, &up_proj});
  return down_proj(ml::cpu::swiglu(gateUp[0], gateUp[1]));
}

// The heads' total width, heads * headDim, need not equal dim; o_proj maps it back. A headDim of
// 64 gives a scale of 0.125.
VoxtralSelfAttention::VoxtralSelfAttention(const Shape& s)
    : nHeads(s.heads),
      nKVHeads(s.kvHeads),
      headDim(s.headDim),
      scale(1.0f / std::sqrt(static_cast<float>(s.headDim))),
      ropeTheta(s.ropeTheta),
      window(s.window),
      q_proj(s.dim, s.heads * s.headDim, s.biases),
      k_proj(s.dim, s.kvHeads * s.headDim, false),
      v_proj(s.dim, s.kvHeads * s.headDim, s.biases),
      o_proj(s.heads * s.headDim, s.dim, s.biases) {
  registerModule("q_proj", q_proj);
  registerModule("k_proj", k_proj);
  registerModule("v_proj", v_proj);
  registerModule("o_proj", o_proj);
}

mx::array VoxtralSelfAttention::operator()(const mx::array& x, int offset, ml::RotatingKVCache* cache) const {
  // Read before updateAndFetch runs below. The `offset` argument counts only when there is no
  // cache.
  const int position = cache ? cache->offset() : offset;
  auto rotate = [&](const mx::array& a) {
    return ml::cpu::rope(a, headDim, /*traditional=*/true, ropeTheta, 1.0f, position);
  };
  const std::vector<mx::array> qkv = ml::applyTogether(x, {&q_proj, &k_proj, &v_proj});
  mx::array q = rotate(splitHeads(qkv[0], nHeads, headDim));
  mx::array k = rotate(splitHeads(qkv[1], nKVHeads, headDim));
  mx::array v = splitHeads(qkv[2], nKVHeads, headDim);
  // Keys are stored already rotated by their absolute position, so cached ones need no further
  // rotation and their order in the cache does not change it. Values are never rotated.
  if (cache) std::tie(k, v) = cache->updateAndFetch(k, v);
  return o_proj(windowedAttention(q, k, v, scale, window));
}

}  // namespace mirel::voxtral
