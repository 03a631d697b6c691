#pragma once
// The text side of the Voxtral model: a decoder whose layers are conditioned
// on the transcription delay through a per-channel gain on the feed-forward
// input, and whose output projection is the token table.
#include <memory>
#include <vector>

#include "ml/embedding.h"
#include "ml/linear.h"
#include "ml/module.h"
#include "ml/rms_norm.h"
#include "voxtral/voxtral_attention.h"
#include "voxtral/voxtral_config.h"

namespace mirel::voxtral {

// gain = linear_out(GELU(linear_in(tCond)))
class VoxtralAdaptiveNorm : public ml::Module {
 public:
  VoxtralAdaptiveNorm(int dim, int condDim);
  mx::array operator()(const mx::array& tCond) const;

  ml::Linear linear_in, linear_out;
};

class VoxtralDecoderLayer : public ml::Module {
 public:
  explicit VoxtralDecoderLayer(const VoxtralConfig& c);
  // x [B, L, dim]; tCond broadcastable to [1, dim]. Several positions attend
  // causally (within the window), a single one to all the cache holds.
  mx::array operator()(const mx::array& x, const mx::array& tCond, ml::RotatingKVCache* cache) const;

  ml::RMSNorm attn_norm;
  VoxtralSelfAttention attention;
  VoxtralAdaptiveNorm ada_norm;
  ml::RMSNorm ffn_norm;
  VoxtralSwiGLU mlp;
};

class VoxtralLM : public ml::Module {
 public:
  explicit VoxtralLM(const VoxtralConfig& c);

  ml::Embedding embed_tokens;
  std::vector<std::unique_ptr<VoxtralDecoderLayer>> layers;
  ml::RMSNorm norm;
  int dim;
};

// Sinusoidal embedding of a delay: cos(t * f_j) for the first half of the
// width, sin(t * f_j) for the second, f_j = 10000^(-j / half).
class VoxtralTimeEmbedding : public ml::Module {
 public:
  explicit VoxtralTimeEmbedding(int dim);
  // t: N values of any shape -> [N, dim] float32.
  mx::array operator()(const mx::array& t) const;

  int dim;

 private:
  mx::array invFreq_;
};

}  // namespace mirel::voxtral
