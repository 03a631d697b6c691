/*
 * Runs the encoder, the adapter and the language model with plain loops, fetching weights by their
 * checkpoint names. Mel frames pass through encoderFrames() into encode(), which yields one audio
 * row per group of frames; logits() adds such rows to the token embeddings and runs the causal
 * layers. Both stacks share attention() and swiglu(), with flags for the biases that differ.
 * Nothing is cached between calls: weights are converted at each use and whole sequences are
 * computed again.
 */
#include "naive_voxtral.h"

#include <cmath>

namespace mirel::voxtral::testing {

namespace naive = test::naive;

NaiveVoxtral::NaiveVoxtral(const VoxtralConfig& config, const ml::WeightMap& weights)
    : config_(config), weights_(weights) {}

// A name absent from the map throws here, so a wrong key cannot pass as zeros.
Matrix NaiveVoxtral::weight(const std::string& key) const { return naive::toMatrix(weights_.at(key)); }
std::vector<double> NaiveVoxtral::vec(const std::string& key) const { return naive::values(weights_.at(key)); }

Matrix NaiveVoxtral::linear(const Matrix& x, const std::string& prefix, bool bias) const {
  // The vector has to outlive the call below, which takes its address; a null pointer there means
  // no bias.
  const std::vector<double> b = bias ? vec(prefix + ".bias") : std::vector<double>{};
  return naive::linear(x, weight(prefix + ".weight"), bias ? &b : nullptr);
}

Matrix NaiveVoxtral::attention(const Matrix& x, const std::string& p, int heads, int kvHeads, int headDim,
                               double theta, int window, bool biases) const {
  // The key projection has no bias even when the other three do.
  Matrix q = linear(x, p + "q_proj", biases), k = linear(x, p + "k_proj", false);
  const Matrix v = linear(x, p + "v_proj", biases);
  // Queries and keys are rotated by position before they meet; values are not. The key side may
  // have fewer heads, so it is rotated with its own count.
  naive::ropeInterleaved(q, heads, headDim, theta);
  naive::ropeInterleaved(k, kvHeads, headDim, theta);
  // Row i sees itself and at most window - 1 rows before it: with a window of 16, row 20 sees rows
  // 5 to 20.
  const Matrix context =
      naive::attention(q, k, v, heads, kvHeads, [window](int i, int j) { return j <= i && i - j < window; });
  return linear(context, p + "o_proj", biases);
}

Matrix NaiveVoxtral::swiglu(const Matrix& x, const std::string& p, bool downBias) const {
  Matrix gate = linear(x, p + "gate_proj", false);
  const Matrix up = linear(x, p + "up_proj", false);
  for (std::size_t i = 0; i < gate.v.size(); ++i) gate.v[i] = naive::silu(gate.v[i]) * up.v[i];
  return linear(gate, p + "down_proj", downBias);
}

Matrix NaiveVoxtral::encoderFrames(const Matrix& mel) const {
  const auto& e = config_.encoder;
  Matrix x = naive::conv1d(mel, weights_.at("encoder.conv1.weight"), vec("encoder.conv1.bias"), 1, 2, 0);
  for (double& z : x.v) z = naive::gelu(z);
  x = naive::conv1d(x, weights_.at("encoder.conv2.weight"), vec("encoder.conv2.bias"), 2, 1, 0);
  for (double& z : x.v) z = naive::gelu(z);
  for (int l = 0; l < e.nLayers; ++l) {
    const std::string p = "encoder.layers." + std::to_string(l) + ".";
    // The norm feeds only the branch; its result is added to the unnormalised x. The feed-forward
    // half below therefore starts from x with attention already added.
    naive::addInPlace(x, attention(naive::rmsNorm(x, vec(p + "attn_norm.weight")), p + "attention.",
                                   static_cast<int>(e.nHeads), static_cast<int>(e.nHeads),
                                   static_cast<int>(e.headDim), e.ropeTheta, static_cast<int>(e.slidingWindow), true));
    naive::addInPlace(x, swiglu(naive::rmsNorm(x, vec(p + "ffn_norm.weight")), p + "mlp.", true));
  }
  return naive::rmsNorm(x, vec("encoder.norm.weight"));
}

Matrix NaiveVoxtral::encode(const Matrix& mel) const {
  Matrix input = mel;
  if (mel.rows % 2 != 0) {
    input = Matrix(mel.rows - 1, mel.cols);
    // Values lie row by row, so starting one row width in drops the first frame: 5 frames of 128
    // bands become the last 4.
    input.v.assign(mel.v.begin() + mel.cols, mel.v.end());
  }
  const Matrix frames = encoderFrames(input);
  const int factor = static_cast<int>(config_.downsampleFactor), e = frames.cols;
  // The remainder is skipped at the front, so the newest frames always fill a group. With 10
  // frames and a factor of 4, groups are frames 2 to 5 and 6 to 9.
  const int groups = frames.rows / factor, first = frames.rows % factor;
  Matrix rows(groups, factor * e);
  for (int g = 0; g < groups; ++g)
    for (int f = 0; f < factor; ++f)
      for (int c = 0; c < e; ++c) rows.at(g, f * e + c) = frames.at(first + g * factor + f, c);
  Matrix h = linear(rows, "adapter.w_in", false);
  for (double& z : h.v) z = naive::gelu(z);
  return linear(h, "adapter.w_out", false);
}

Matrix NaiveVoxtral::timeEmbedding(double delay) const {
  const int half = static_cast<int>(config_.dim / 2);
  Matrix t(1, 2 * half);
  for (int j = 0; j < half; ++j) {
    // Frequencies fall from 1 towards 1/10000; with dim 16, j = 4 gives 0.01. The product is
    // already a double when divided by half, so nothing is truncated.
    const double angle = delay * std::exp(-std::log(10000.0) * j / half);
    t.at(0, j) = std::cos(angle);
    t.at(0, half + j) = std::sin(angle);
  }
  return t;
}

Matrix NaiveVoxtral::logits(const std::vector<int>& tokens, const Matrix& audio, double delay) const {
  const Matrix table = weight("language_model.embed_tokens.weight");
  // The token count sets the length; audio needs at least that many rows, each as wide as the
  // embedding.
  Matrix x(static_cast<int>(tokens.size()), table.cols);
  for (int t = 0; t < x.rows; ++t)
    for (int i = 0; i < x.cols; ++i) x.at(t, i) = table.at(tokens[static_cast<std::size_t>(t)], i) + audio.at(t, i);
  const Matrix tCond = timeEmbedding(delay);
  for (int l = 0; l < config_.nLayers; ++l) {
    const std::string p = "language_model.layers." + std::to_string(l) + ".";
    naive::addInPlace(x, attention(naive::rmsNorm(x, vec(p + "attn_norm.weight")), p + "attention.",
                                   static_cast<int>(config_.nHeads), static_cast<int>(config_.nKVHeads),
                                   static_cast<int>(config_.headDim), config_.ropeTheta,
                                   static_cast<int>(config_.slidingWindow), false));
    // Each layer derives its own gain from the shared delay vector. It is one row used at every
    // position, and acts as 1 + gain, so a zero output leaves the normalised values unchanged.
    Matrix gain = linear(tCond, p + "ada_norm.linear_in", false);
    for (double& z : gain.v) z = naive::gelu(z);
    gain = linear(gain, p + "ada_norm.linear_out", false);
    Matrix y = naive::rmsNorm(x, vec(p + "ffn_norm.weight"));
    for (int t = 0; t < y.rows; ++t)
      for (int i = 0; i < y.cols; ++i) y.at(t, i) *= 1.0 + gain.at(0, i);
    naive::addInPlace(x, swiglu(y, p + "mlp.", false));
  }
  x = naive::rmsNorm(x, vec("language_model.norm.weight"));
  // The embedding table serves again as the output projection, giving one score per vocabulary
  // row.
  return naive::linear(x, table);
}

}  // namespace mirel::voxtral::testing
