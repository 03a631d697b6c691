/*
 * Computes the encoder output and the decoder logits with direct loops in double precision,
 * looking up parameters by their checkpoint names. encode turns mel frames into audio states, and
 * logits combines those with a token list. Both stack the same block routine, which the presence
 * of audio states and the causal flag switch between encoder and decoder behaviour. Nothing is
 * cached between calls, so a longer token list is recomputed from its first token.
 */
#include "naive_whisper.h"

#include <cmath>

#include "mlx/ops.h"
#include "mlx/transforms.h"

namespace mirel::whisper::testing {

namespace mx = mlx::core;
namespace naive = test::naive;
using naive::gelu;
using naive::values;

// Keeps its own copy of the map, so a temporary may be passed in, as the tests do.
NaiveWhisper::NaiveWhisper(const ModelDimensions& dims, const ml::WeightMap& weights) : dims_(dims), weights_(weights) {}

Matrix NaiveWhisper::weight(const std::string& key) const { return toMatrix(weights_.at(key)); }
std::vector<double> NaiveWhisper::vec(const std::string& key) const { return values(weights_.at(key)); }

Matrix NaiveWhisper::linear(const Matrix& x, const std::string& prefix, bool bias) const {
  // The vector is a named local because its address is passed on and must stay valid during the
  // call. A null pointer means no bias.
  const std::vector<double> b = bias ? vec(prefix + ".bias") : std::vector<double>{};
  return naive::linear(x, weight(prefix + ".weight"), bias ? &b : nullptr);
}

// Normalises each row on its own, dividing the variance by the column count rather than one less.
// A row {1, 3} has mean 2 and variance 1, giving about {-1, 1} before scale and bias. The 1e-5
// keeps a constant row from dividing by zero.
Matrix NaiveWhisper::layerNorm(const Matrix& x, const std::string& prefix) const {
  const auto w = vec(prefix + ".weight"), b = vec(prefix + ".bias");
  Matrix y(x.rows, x.cols);
  for (int t = 0; t < x.rows; ++t) {
    double mean = 0, var = 0;
    for (int i = 0; i < x.cols; ++i) mean += x.at(t, i);
    mean /= x.cols;
    for (int i = 0; i < x.cols; ++i) var += (x.at(t, i) - mean) * (x.at(t, i) - mean);
    var /= x.cols;
    for (int i = 0; i < x.cols; ++i)
      y.at(t, i) = (x.at(t, i) - mean) / std::sqrt(var + 1e-5) * w[static_cast<std::size_t>(i)] + b[static_cast<std::size_t>(i)];
  }
  return y;
}

// Queries come from x, keys and values from source; passing the same matrix for both makes it
// self-attention. The key projection has no bias entry to look up. With causal set, position i
// sees positions 0 to i.
Matrix NaiveWhisper::attention(const Matrix& x, const Matrix& source, const std::string& prefix, int heads,
                               bool causal) const {
  const Matrix context = naive::attention(linear(x, prefix + ".query"), linear(source, prefix + ".key", false),
                                          linear(source, prefix + ".value"), heads, heads,
                                          [causal](int i, int j) { return !causal || j <= i; });
  return linear(context, prefix + ".out");
}

// The prefix must end in a dot, since sublayer names are appended directly. Each sublayer
// normalises the current h and adds its result back before the next one reads it, so their order
// matters. A null audio skips cross-attention.
Matrix NaiveWhisper::block(const Matrix& x, const Matrix* audio, const std::string& p, int heads, bool causal) const {
  Matrix h = x;
  const Matrix a = attention(layerNorm(h, p + "attn_ln"), layerNorm(h, p + "attn_ln"), p + "attn", heads, causal);
  for (std::size_t i = 0; i < h.v.size(); ++i) h.v[i] += a.v[i];
  if (audio) {
    const Matrix c = attention(layerNorm(h, p + "cross_attn_ln"), *audio, p + "cross_attn", heads, false);
    for (std::size_t i = 0; i < h.v.size(); ++i) h.v[i] += c.v[i];
  }
  Matrix m = linear(layerNorm(h, p + "mlp_ln"), p + "mlp1");
  for (double& e : m.v) e = gelu(e);
  const Matrix o = linear(m, p + "mlp2");
  for (std::size_t i = 0; i < h.v.size(); ++i) h.v[i] += o.v[i];
  return h;
}

Matrix NaiveWhisper::conv(const Matrix& x, const std::string& prefix, int stride) const {
  Matrix y = naive::conv1d(x, weights_.at(prefix + ".weight"), vec(prefix + ".bias"), stride, 1, 1);
  for (double& e : y.v) e = gelu(e);
  return y;
}

Matrix NaiveWhisper::encode(const Matrix& mel) const {
  Matrix x = conv(conv(mel, "encoder.conv1", 1), "encoder.conv2", 2);
  // Sines fill the first half of the columns and cosines the second. The frequency factor falls
  // from 1 at i = 0 to 1/10000 at i = half - 1, so at least four columns are needed to avoid
  // dividing by zero.
  const int half = x.cols / 2;
  for (int t = 0; t < x.rows; ++t)
    for (int i = 0; i < half; ++i) {
      const double angle = t * std::exp(-std::log(10000.0) / (half - 1) * i);
      x.at(t, i) += std::sin(angle);
      x.at(t, half + i) += std::cos(angle);
    }
  for (int l = 0; l < dims_.n_audio_layer; ++l)
    x = block(x, nullptr, "encoder.blocks." + std::to_string(l) + ".", dims_.n_audio_head, false);
  return layerNorm(x, "encoder.ln_post");
}

// Positions count from 0, so the list may not be longer than the positional table, and each id
// must be a row of the embedding.
Matrix NaiveWhisper::logits(const std::vector<int>& tokens, const Matrix& audio) const {
  const Matrix embedding = weight("decoder.token_embedding.weight");
  const Matrix positions = weight("decoder.positional_embedding");
  Matrix x(static_cast<int>(tokens.size()), embedding.cols);
  for (int t = 0; t < x.rows; ++t)
    for (int i = 0; i < x.cols; ++i) x.at(t, i) = embedding.at(tokens[static_cast<std::size_t>(t)], i) + positions.at(t, i);
  for (int l = 0; l < dims_.n_text_layer; ++l)
    x = block(x, &audio, "decoder.blocks." + std::to_string(l) + ".", dims_.n_text_head, true);
  x = layerNorm(x, "decoder.ln");
  // The embedding table doubles as the output projection: a logit is the dot product of the
  // normalised state with that token's row, without a bias.
  Matrix out(x.rows, embedding.rows);
  for (int t = 0; t < x.rows; ++t)
    for (int v = 0; v < embedding.rows; ++v) {
      double s = 0;
      for (int i = 0; i < x.cols; ++i) s += x.at(t, i) * embedding.at(v, i);
      out.at(t, v) = s;
    }
  return out;
}

}  // namespace mirel::whisper::testing
