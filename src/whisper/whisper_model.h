#pragma once
// The Whisper network on the MLX layer kit, with the module names of MLX
// Whisper checkpoints, so every checkpoint key is a parameter path:
//   encoder.conv1.weight [n_audio_state, 3, n_mels]    encoder.conv2 (stride 2)
//   encoder.blocks.<i>.attn.{query,key,value,out}      key has no bias
//   encoder.blocks.<i>.{attn_ln,mlp_ln}, .mlp1, .mlp2  encoder.ln_post
//   decoder.token_embedding.weight                      decoder.positional_embedding
//   decoder.blocks.<i>.cross_attn.*, .cross_attn_ln     decoder.ln
// Encoder positions are sinusoids computed here, never loaded. Pre-norm
// residual blocks, exact (erf) GELU, logits through the tied token embedding.
//
//   WhisperModel model(dims);
//   model.loadWeights(weights, {...});
//   mx::array audio = model.encoder(mel);                 // [1, 1500, n_state]
//   DecoderState state = model.decoder.startWindow(audio); // cross K/V once
//   mx::array logits = model.decoder(tokens, state);      // [1, T, n_vocab]
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ml/conv1d.h"
#include "ml/embedding.h"
#include "ml/kv_cache.h"
#include "ml/layer_norm.h"
#include "ml/linear.h"
#include "ml/module.h"
#include "whisper/model_dimensions.h"

namespace mirel::whisper {

namespace mx = mlx::core;

// [length, channels]: sin of position / 10000^(i / (channels/2 - 1)) then cos.
mx::array sinusoids(int length, int channels);

mx::array gelu(const mx::array& x);

class MultiHeadAttention : public ml::Module {
 public:
  MultiHeadAttention(int nState, int nHead);

  // Keys and values of `source` split into heads ([1, heads, T, headDim]),
  // keys already scaled.
  std::pair<mx::array, mx::array> keysValues(const mx::array& source) const;
  // Attention of `x` over keys given transposed ([1, heads, headDim, T]) and
  // values; mask is additive.
  mx::array attend(const mx::array& x, const mx::array& keysT, const mx::array& values,
                   const std::optional<mx::array>& mask) const;
  // Self-attention; with a cache the new keys and values are appended to it.
  mx::array operator()(const mx::array& x, const std::optional<mx::array>& mask, ml::KVCache* cache = nullptr) const;

  ml::Linear query, key, value, out;

 private:
  int nHead_;
  float scale_;
};

class ResidualAttentionBlock : public ml::Module {
 public:
  ResidualAttentionBlock(int nState, int nHead, bool crossAttention);

  // crossKV: the window's cross-attention keys and values (decoder only).
  mx::array operator()(const mx::array& x, const std::optional<mx::array>& mask, ml::KVCache* cache,
                       const std::pair<mx::array, mx::array>* crossKV) const;

  MultiHeadAttention attn;
  ml::LayerNorm attn_ln;
  std::unique_ptr<MultiHeadAttention> cross_attn;
  std::unique_ptr<ml::LayerNorm> cross_attn_ln;
  ml::Linear mlp1, mlp2;
  ml::LayerNorm mlp_ln;
};

class AudioEncoder : public ml::Module {
 public:
  explicit AudioEncoder(const ModelDimensions& dims);
  // mel [1, 3000, n_mels] -> [1, n_audio_ctx, n_audio_state]
  mx::array operator()(const mx::array& mel) const;

  ml::Conv1d conv1, conv2;
  std::vector<std::unique_ptr<ResidualAttentionBlock>> blocks;
  ml::LayerNorm ln_post;

 private:
  mx::array positions_;
};

// The decoder's per-window state: one self-attention cache per layer and the
// cross-attention keys (stored transposed, contiguous) and values computed
// once from the encoder output.
struct DecoderState {
  std::vector<ml::KVCache> self;
  std::vector<std::pair<mx::array, mx::array>> cross;
  int offset() const { return self.empty() ? 0 : self.front().offset(); }
  void resetTokens();
};

class TextDecoder : public ml::Module {
 public:
  explicit TextDecoder(const ModelDimensions& dims);

  DecoderState startWindow(const mx::array& audioFeatures) const;
  // tokens [1, T] int32 -> logits [1, T, n_vocab]; appends to the state.
  // Throws EngineError when the tokens would pass n_text_ctx.
  mx::array operator()(const mx::array& tokens, DecoderState& state) const;
  // The same pass, with logits only after the positions in `rows` (indices
  // into tokens): [1, rows.size(), n_vocab]. Throws EngineError for a row
  // outside the tokens.
  mx::array operator()(const mx::array& tokens, DecoderState& state, const std::vector<int>& rows) const;

  ml::Embedding token_embedding;
  mx::array positional_embedding;
  std::vector<std::unique_ptr<ResidualAttentionBlock>> blocks;
  ml::LayerNorm ln;

 private:
  // The final layer norm's output, [1, T, n_text_state].
  mx::array hidden(const mx::array& tokens, DecoderState& state) const;
  int nCtx_;
};

class WhisperModel : public ml::Module {
 public:
  explicit WhisperModel(const ModelDimensions& dims);

  const ModelDimensions& dimensions() const { return dims_; }
  // Whether float parameters are float16 (else float32); set by loading.
  mx::Dtype floatType() const;

  ModelDimensions dims_;
  AudioEncoder encoder;
  TextDecoder decoder;
};

}  // namespace mirel::whisper
