#pragma once
// The decoder of the Llama 3 and Qwen2 families on the layer kit, under
// mlx-lm's tensor names ("model.layers.3.self_attn.q_proj.weight"...):
// pre-norm blocks of grouped-query attention with half-split rotary
// positions (Llama 3 frequency bands when configured) and a SwiGLU MLP.
// Qwen2 differs by its q/k/v biases and, in its larger sizes, an untied head;
// a tied head is the embedding table applied as a linear layer.
#include <memory>
#include <optional>
#include <vector>

#include "lm/lm_config.h"
#include "ml/embedding.h"
#include "ml/kv_cache.h"
#include "ml/linear.h"
#include "ml/module.h"
#include "ml/rms_norm.h"

namespace mirel::lm {

namespace mx = mlx::core;

using KVCaches = std::vector<ml::KVCache>;

class Attention : public ml::Module {
 public:
  explicit Attention(const LanguageModelConfig& c);
  // x [B, L, hidden]; positions start at the cache's offset.
  mx::array operator()(const mx::array& x, ml::KVCache& cache, const mx::array& ropePeriods) const;

  int heads, kvHeads, headDim;
  float scale;
  ml::Linear q_proj, k_proj, v_proj, o_proj;
  // q, k and v as one product, once fuseProjections() made it.
  std::optional<ml::Linear> qkv;
};

class MLP : public ml::Module {
 public:
  explicit MLP(const LanguageModelConfig& c);
  mx::array operator()(const mx::array& x) const;
  ml::Linear gate_proj, up_proj, down_proj;
  // gate and up as one product, once fuseProjections() made it.
  std::optional<ml::Linear> gate_up;
};

class DecoderLayer : public ml::Module {
 public:
  explicit DecoderLayer(const LanguageModelConfig& c);
  mx::array operator()(const mx::array& x, ml::KVCache& cache, const mx::array& ropePeriods) const;

  Attention self_attn;
  MLP mlp;
  ml::RMSNorm input_layernorm, post_attention_layernorm;
};

class Backbone : public ml::Module {
 public:
  explicit Backbone(const LanguageModelConfig& c);
  ml::Embedding embed_tokens;
  std::vector<std::unique_ptr<DecoderLayer>> layers;
  ml::RMSNorm norm;
};

class CausalLM : public ml::Module {
 public:
  explicit CausalLM(const LanguageModelConfig& c);

  // Caches that will hold `positions` without growing (0: grown as needed).
  KVCaches makeCaches(int positions = 0) const;
  // ids [1, L] int32. The hidden state after the last block, [1, L, hidden]
  // (not normalised): evaluating it fills the caches.
  mx::array hidden(const mx::array& ids, KVCaches& caches) const;
  // Logits [1, n, vocab] of the last n positions of a hidden state.
  mx::array logits(const mx::array& hidden, int lastPositions = 1) const;

  // After loading: each layer's q/k/v, and its gate/up, become one product
  // over their rows joined (the same numbers, fewer and larger dispatches a
  // step); the separate layers' arrays are released.
  void fuseProjections();

  const LanguageModelConfig& config() const { return config_; }

  Backbone model;
  std::optional<ml::Linear> lm_head;

 private:
  LanguageModelConfig config_;
  mx::array ropePeriods_;
};

}  // namespace mirel::lm
