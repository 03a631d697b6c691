/*
 * Builds the decoder's modules and computes a single layer and the delay embedding. A layer
 * normalises, attends and adds, then normalises again, scales each channel by a gain derived from
 * the conditioning vector, and adds the feed-forward result. VoxtralLM only owns the table, layers
 * and final norm; running them in order is left to its user.
 */
#include "voxtral/voxtral_decoder.h"

#include <cmath>

#include "mlx/ops.h"

namespace mirel::voxtral {

namespace {

constexpr float kNormEps = 1e-5f;  // every norm of the model, whatever norm_eps says

// Unchecked cast: the configuration's value must fit in an int.
int narrow(std::int64_t v) { return static_cast<int>(v); }

}  // namespace

VoxtralAdaptiveNorm::VoxtralAdaptiveNorm(int dim, int condDim) : linear_in(dim, condDim, false), linear_out(condDim, dim, false) {
  registerModule("linear_in", linear_in);
  registerModule("linear_out", linear_out);
}

// Squeezes dim to condDim and widens it again. Neither projection has a bias, so a zero input
// gives a zero gain.
mx::array VoxtralAdaptiveNorm::operator()(const mx::array& tCond) const { return linear_out(exactGelu(linear_in(tCond))); }

VoxtralDecoderLayer::VoxtralDecoderLayer(const VoxtralConfig& c)
    : attn_norm(narrow(c.dim), kNormEps),
      attention({narrow(c.dim), narrow(c.nHeads), narrow(c.nKVHeads), narrow(c.headDim), c.ropeTheta,
                 narrow(c.slidingWindow), /*biases=*/false}),
      ada_norm(narrow(c.dim), narrow(c.condDim)),
      ffn_norm(narrow(c.dim), kNormEps),
      mlp(narrow(c.dim), narrow(c.hiddenDim), /*downBias=*/false) {
  registerModule("attn_norm", attn_norm);
  registerModule("attention", attention);
  registerModule("ada_norm", ada_norm);
  registerModule("ffn_norm", ffn_norm);
  registerModule("mlp", mlp);
}

mx::array VoxtralDecoderLayer::operator()(const mx::array& x, const mx::array& tCond, ml::RotatingKVCache* cache) const {
  // The 0 is the start position used only without a cache; with one, positions follow the cache's
  // offset.
  const mx::array h = mx::add(x, attention(attn_norm(x), 0, cache));
  const mx::array gain = ada_norm(tCond);
  // A gain of 0 leaves the input unchanged. The 1 is made in the gain's own type, since a float32
  // one would promote a half-precision sum.
  const mx::array y = mx::multiply(ffn_norm(h), mx::add(mx::array(1.0f, gain.dtype()), gain));
  // The residual is h itself, without the norm or the gain.
  return mx::add(h, mlp(y));
}

VoxtralLM::VoxtralLM(const VoxtralConfig& c)
    : embed_tokens(narrow(c.vocabSize), narrow(c.dim)), norm(narrow(c.dim), kNormEps), dim(narrow(c.dim)) {
  registerModule("embed_tokens", embed_tokens);
  for (std::int64_t i = 0; i < c.nLayers; ++i) layers.push_back(std::make_unique<VoxtralDecoderLayer>(c));
  registerModules("layers", layers);
  registerModule("norm", norm);
}

VoxtralTimeEmbedding::VoxtralTimeEmbedding(int dim_) : dim(dim_), invFreq_(mx::array(0.0f)) {
  // An even dim is expected; an odd one would give an output of width dim - 1.
  const int half = dim / 2;
  std::vector<float> f(static_cast<std::size_t>(half));
  // The frequencies fall geometrically from 1 at j = 0, passing 0.01 at j = half / 2.
  for (int j = 0; j < half; ++j)
    f[static_cast<std::size_t>(j)] = std::exp(-std::log(10000.0f) * (static_cast<float>(j) / static_cast<float>(half)));
  invFreq_ = mx::array(f.data(), {half}, mx::float32);
}

mx::array VoxtralTimeEmbedding::operator()(const mx::array& t) const {
  // [N, 1] against [half] broadcasts to [N, half]; a scalar t counts as N = 1.
  const mx::array angles = mx::multiply(mx::reshape(mx::astype(t, mx::float32), {-1, 1}), invFreq_);
  return mx::concatenate({mx::cos(angles), mx::sin(angles)}, 1);
}

}  // namespace mirel::voxtral
