#pragma once
// The audio side of the Voxtral model: causal convolutions, the causal
// transformer encoder and the adapter to the decoder's width.
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ml/linear.h"
#include "ml/module.h"
#include "ml/rms_norm.h"
#include "voxtral/voxtral_attention.h"
#include "voxtral/voxtral_config.h"

namespace mirel::voxtral {

// A convolution padded on the left only, so output t depends on inputs up to
// t * stride + kernel - 1 - paddingTotal. weight [out, kernel, in].
class VoxtralCausalConv1d : public ml::Module {
 public:
  VoxtralCausalConv1d(int in, int out, int kernelSize, int stride, int paddingTotal);

  // x [B, T, in] -> [B, floor((T + paddingTotal - kernel) / stride) + 1, out]
  mx::array operator()(const mx::array& x) const;

  // One chunk of any length. `tail` (none at the start, where the left
  // padding stands in) is what the previous step left unconsumed; the new
  // tail is the joined input from the first position no output has read,
  // so any chunking gives the outputs of one whole pass.
  std::pair<std::optional<mx::array>, mx::array> streamingStep(const mx::array& x,
                                                               const std::optional<mx::array>& tail) const;

  int stride, kernelSize, paddingTotal;
  mx::array weight, bias;

 private:
  mx::array convolve(const mx::array& joined) const;
};

class VoxtralEncoderLayer : public ml::Module {
 public:
  VoxtralEncoderLayer(const VoxtralEncoderConfig& e);
  mx::array operator()(const mx::array& x, int offset, ml::RotatingKVCache* cache) const;

  ml::RMSNorm attn_norm;
  VoxtralSelfAttention attention;
  ml::RMSNorm ffn_norm;
  VoxtralSwiGLU mlp;
};

class VoxtralCausalWhisperEncoder : public ml::Module {
 public:
  explicit VoxtralCausalWhisperEncoder(const VoxtralEncoderConfig& e);

  // log-mel [128, T] -> [1, T2, dim], T2 = floor((T - 2) / 2) + 1.
  mx::array operator()(const mx::array& mel) const;
  // The type activations run in: that of the loaded convolution weights.
  mx::Dtype activationType() const { return conv1.weight.dtype(); }

  VoxtralCausalConv1d conv1, conv2;
  std::vector<std::unique_ptr<VoxtralEncoderLayer>> layers;
  ml::RMSNorm norm;
  int slidingWindow;
};

class VoxtralAudioLanguageAdapter : public ml::Module {
 public:
  VoxtralAudioLanguageAdapter(int in, int dim);
  // rows [N, in] -> [N, dim]: w_out(GELU(w_in(rows)))
  mx::array operator()(const mx::array& rows) const;

  ml::Linear w_in, w_out;
};

}  // namespace mirel::voxtral
