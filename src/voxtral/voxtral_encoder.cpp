#include "voxtral/voxtral_encoder.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "ml/cpu/float_matmul.h"
#include "mlx/ops.h"

namespace mirel::voxtral {

namespace {

constexpr float kNormEps = 1e-5f;

mx::array timeSlice(const mx::array& x, int begin, int end) {
  return mx::slice(x, {0, begin, 0}, {x.shape(0), end, x.shape(2)});
}

}  // namespace

VoxtralCausalConv1d::VoxtralCausalConv1d(int in, int out, int kernelSize_, int stride_, int paddingTotal_)
    : stride(stride_),
      kernelSize(kernelSize_),
      paddingTotal(paddingTotal_),
      weight(mx::zeros({out, kernelSize_, in})),
      bias(mx::zeros({out})) {
  registerParameter("weight", weight);
  registerParameter("bias", bias);
}

mx::array VoxtralCausalConv1d::convolve(const mx::array& joined) const {
  // As one product: each output frame's kernelSize input frames side by side
  // against the weight as [out, kernelSize * in]. A streaming step's few
  // frames then take the few-rows kernel rather than MLX's convolution.
  const int frames = (joined.shape(1) - kernelSize) / stride + 1, channels = joined.shape(2);
  std::vector<mx::array> taps;
  for (int k = 0; k < kernelSize; ++k)
    taps.push_back(mx::slice(joined, {0, k, 0}, {joined.shape(0), k + (frames - 1) * stride + 1, channels},
                             {1, stride, 1}));
  const mx::array columns = kernelSize == 1 ? taps.front() : mx::concatenate(taps, 2);
  const mx::array w = mx::reshape(mx::astype(weight, joined.dtype()), {weight.shape(0), kernelSize * channels});
  return ml::cpu::floatMatmul(columns, w, mx::astype(bias, joined.dtype()));
}

mx::array VoxtralCausalConv1d::operator()(const mx::array& x) const {
  const mx::array padded = mx::pad(x, {{0, 0}, {paddingTotal, 0}, {0, 0}});
  if (padded.shape(1) < kernelSize) return mx::zeros({x.shape(0), 0, weight.shape(0)}, x.dtype());
  return convolve(padded);
}

std::pair<std::optional<mx::array>, mx::array> VoxtralCausalConv1d::streamingStep(
    const mx::array& x, const std::optional<mx::array>& tail) const {
  const mx::array joined =
      tail ? mx::concatenate({*tail, x}, 1) : mx::pad(x, {{0, 0}, {paddingTotal, 0}, {0, 0}});
  const int length = joined.shape(1);
  const int outputs = length < kernelSize ? 0 : (length - kernelSize) / stride + 1;
  const mx::array next = timeSlice(joined, outputs * stride, length);
  if (outputs == 0) return {std::nullopt, next};
  return {convolve(timeSlice(joined, 0, (outputs - 1) * stride + kernelSize)), next};
}

VoxtralEncoderLayer::VoxtralEncoderLayer(const VoxtralEncoderConfig& e)
    : attn_norm(static_cast<int>(e.dim), kNormEps),
      attention({static_cast<int>(e.dim), static_cast<int>(e.nHeads), static_cast<int>(e.nHeads),
                 static_cast<int>(e.headDim), e.ropeTheta, static_cast<int>(e.slidingWindow), /*biases=*/true}),
      ffn_norm(static_cast<int>(e.dim), kNormEps),
      mlp(static_cast<int>(e.dim), static_cast<int>(e.hiddenDim), /*downBias=*/true) {
  registerModule("attn_norm", attn_norm);
  registerModule("attention", attention);
  registerModule("ffn_norm", ffn_norm);
  registerModule("mlp", mlp);
  // A streaming step's few frames take the integer kernel (inputs rounded to
  // eight bits per group): with four rows the float one is bound by
  // unpacking the weights, not by reading them.
  for (ml::Linear* l : {&attention.q_proj, &attention.k_proj, &attention.v_proj, &attention.o_proj, &mlp.gate_proj,
                        &mlp.up_proj, &mlp.down_proj})
    l->setInt8Inputs(true);
}

mx::array VoxtralEncoderLayer::operator()(const mx::array& x, int offset, ml::RotatingKVCache* cache) const {
  const mx::array h = mx::add(x, attention(attn_norm(x), offset, cache));
  return mx::add(h, mlp(ffn_norm(h)));
}

VoxtralCausalWhisperEncoder::VoxtralCausalWhisperEncoder(const VoxtralEncoderConfig& e)
    : conv1(static_cast<int>(e.numMelBins), static_cast<int>(e.dim), 3, 1, 2),
      conv2(static_cast<int>(e.dim), static_cast<int>(e.dim), 3, 2, 1),
      norm(static_cast<int>(e.dim), kNormEps),
      slidingWindow(static_cast<int>(e.slidingWindow)) {
  registerModule("conv1", conv1);
  registerModule("conv2", conv2);
  for (std::int64_t i = 0; i < e.nLayers; ++i) layers.push_back(std::make_unique<VoxtralEncoderLayer>(e));
  registerModules("layers", layers);
  registerModule("norm", norm);
}

mx::array VoxtralCausalWhisperEncoder::operator()(const mx::array& mel) const {
  if (mel.ndim() != 2) throw std::invalid_argument("the encoder takes a [bands, frames] spectrogram");
  mx::array x = mx::expand_dims(mx::astype(mx::transpose(mel), activationType()), 0);
  x = exactGelu(conv2(exactGelu(conv1(x))));
  if (x.shape(1) == 0) return x;  // too short for a frame
  // The same window as streaming, so a long pass stays within the span the
  // model was trained on.
  for (const auto& layer : layers) x = (*layer)(x, 0, nullptr);
  return norm(x);
}

VoxtralAudioLanguageAdapter::VoxtralAudioLanguageAdapter(int in, int dim) : w_in(in, dim, false), w_out(dim, dim, false) {
  registerModule("w_in", w_in);
  registerModule("w_out", w_out);
}

mx::array VoxtralAudioLanguageAdapter::operator()(const mx::array& rows) const { return w_out(exactGelu(w_in(rows))); }

}  // namespace mirel::voxtral
