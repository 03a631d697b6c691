#include "naive_whisper.h"

#include <cmath>

#include "mlx/ops.h"
#include "mlx/transforms.h"

namespace mirel::whisper::testing {

namespace mx = mlx::core;

namespace {

std::vector<double> values(const mx::array& a) {
  mx::array f = mx::astype(a, mx::float32);
  mx::eval(f);
  const float* p = f.data<float>();
  return std::vector<double>(p, p + f.size());
}

double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

}  // namespace

Matrix toMatrix(const mx::array& a) {
  Matrix m(a.shape(0), a.shape(1));
  m.v = values(a);
  return m;
}

ml::WeightMap floatWeights(const ml::WeightMap& checkpoint, int groupSize, int bits) {
  ml::WeightMap out;
  for (const auto& [key, a] : checkpoint) {
    if (key.ends_with(".scales") || key.ends_with(".biases")) continue;
    if (key.ends_with(".weight")) {
      const std::string path = key.substr(0, key.size() - 7);
      if (auto s = checkpoint.find(path + ".scales"); s != checkpoint.end()) {
        out.insert_or_assign(key, mx::dequantize(a, s->second, checkpoint.at(path + ".biases"), groupSize, bits));
        continue;
      }
    }
    out.insert_or_assign(key, a);
  }
  return out;
}

NaiveWhisper::NaiveWhisper(const ModelDimensions& dims, const ml::WeightMap& weights) : dims_(dims), weights_(weights) {}

Matrix NaiveWhisper::weight(const std::string& key) const { return toMatrix(weights_.at(key)); }
std::vector<double> NaiveWhisper::vec(const std::string& key) const { return values(weights_.at(key)); }

Matrix NaiveWhisper::linear(const Matrix& x, const std::string& prefix, bool bias) const {
  const Matrix w = weight(prefix + ".weight");
  const std::vector<double> b = bias ? vec(prefix + ".bias") : std::vector<double>(static_cast<std::size_t>(w.rows), 0.0);
  Matrix y(x.rows, w.rows);
  for (int t = 0; t < x.rows; ++t)
    for (int o = 0; o < w.rows; ++o) {
      double s = b[static_cast<std::size_t>(o)];
      for (int i = 0; i < x.cols; ++i) s += x.at(t, i) * w.at(o, i);
      y.at(t, o) = s;
    }
  return y;
}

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

Matrix NaiveWhisper::attention(const Matrix& x, const Matrix& source, const std::string& prefix, int heads,
                               bool causal) const {
  const Matrix q = linear(x, prefix + ".query");
  const Matrix k = linear(source, prefix + ".key", false);
  const Matrix v = linear(source, prefix + ".value");
  const int n = x.cols, d = n / heads;
  Matrix context(x.rows, n);
  std::vector<double> scores(static_cast<std::size_t>(source.rows));
  for (int h = 0; h < heads; ++h)
    for (int i = 0; i < x.rows; ++i) {
      double top = -INFINITY;
      const int visible = causal ? i + 1 : source.rows;
      for (int j = 0; j < visible; ++j) {
        double s = 0;
        for (int c = 0; c < d; ++c) s += q.at(i, h * d + c) * k.at(j, h * d + c);
        scores[static_cast<std::size_t>(j)] = s / std::sqrt(static_cast<double>(d));
        top = std::max(top, scores[static_cast<std::size_t>(j)]);
      }
      double sum = 0;
      for (int j = 0; j < visible; ++j) sum += scores[static_cast<std::size_t>(j)] = std::exp(scores[static_cast<std::size_t>(j)] - top);
      for (int j = 0; j < visible; ++j)
        for (int c = 0; c < d; ++c) context.at(i, h * d + c) += scores[static_cast<std::size_t>(j)] / sum * v.at(j, h * d + c);
    }
  return linear(context, prefix + ".out");
}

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
  const mx::array& wa = weights_.at(prefix + ".weight");  // [out, 3, in]
  const auto w = values(wa);
  const auto b = vec(prefix + ".bias");
  const int out = wa.shape(0), k = wa.shape(1), in = wa.shape(2);
  const int length = (x.rows + 2 - k) / stride + 1;
  Matrix y(length, out);
  for (int t = 0; t < length; ++t)
    for (int o = 0; o < out; ++o) {
      double s = b[static_cast<std::size_t>(o)];
      for (int j = 0; j < k; ++j) {
        const int src = t * stride + j - 1;
        if (src < 0 || src >= x.rows) continue;
        for (int i = 0; i < in; ++i) s += w[(static_cast<std::size_t>(o) * k + j) * in + i] * x.at(src, i);
      }
      y.at(t, o) = gelu(s);
    }
  return y;
}

Matrix NaiveWhisper::encode(const Matrix& mel) const {
  Matrix x = conv(conv(mel, "encoder.conv1", 1), "encoder.conv2", 2);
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

Matrix NaiveWhisper::logits(const std::vector<int>& tokens, const Matrix& audio) const {
  const Matrix embedding = weight("decoder.token_embedding.weight");
  const Matrix positions = weight("decoder.positional_embedding");
  Matrix x(static_cast<int>(tokens.size()), embedding.cols);
  for (int t = 0; t < x.rows; ++t)
    for (int i = 0; i < x.cols; ++i) x.at(t, i) = embedding.at(tokens[static_cast<std::size_t>(t)], i) + positions.at(t, i);
  for (int l = 0; l < dims_.n_text_layer; ++l)
    x = block(x, &audio, "decoder.blocks." + std::to_string(l) + ".", dims_.n_text_head, true);
  x = layerNorm(x, "decoder.ln");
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
