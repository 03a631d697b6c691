/*
 * Builds the Whisper encoder and decoder and runs their forward passes. The encoder turns one
 * window of mel frames into audio features; startWindow projects these into cross-attention keys
 * and values, which every later decoder pass on that DecoderState reads. Each pass also appends
 * its tokens to the self-attention caches, and their length gives the position of the next token.
 * MultiHeadAttention chooses between fused CPU kernels and plain mlx operations by dtype, mask,
 * cache and number of positions, and the paths differ in whether the keys they take are already
 * scaled.
 */
#include "whisper/whisper_model.h"

#include <cmath>

#include "ml/cpu/attention.h"
#include "ml/cpu/elementwise.h"
#include "ml/cpu/kernels.h"
#include "ml/cpu/softmax.h"
#include "ml/cpu/tile_attention.h"
#include "mlx/ops.h"
#include "whisper/engine_error.h"

namespace mirel::whisper {

// Needs an even channel count of at least 4, since half - 1 is a divisor. With 4 channels the two
// rates are 1 and 1/10000, so row t is sin(t), sin(t/10000), cos(t), cos(t/10000).
mx::array sinusoids(int length, int channels) {
  const int half = channels / 2;
  const double increment = std::log(10000.0) / (half - 1);
  std::vector<float> table(static_cast<std::size_t>(length) * channels);
  for (int t = 0; t < length; ++t) {
    for (int i = 0; i < half; ++i) {
      const double angle = t * std::exp(-increment * i);
      table[static_cast<std::size_t>(t) * channels + i] = static_cast<float>(std::sin(angle));
      table[static_cast<std::size_t>(t) * channels + half + i] = static_cast<float>(std::cos(angle));
    }
  }
  return mx::array(table.data(), {length, channels}, mx::float32);
}

mx::array gelu(const mx::array& x) { return ml::cpu::gelu(x); }

// scale_ is the fourth root of 1 / headDim and goes on both queries and keys, so their product
// carries the usual 1 / sqrt(headDim). For 64 channels per head, 0.3536 * 0.3536 = 0.125 = 1/8.
// nState must be a multiple of nHead, as the division is between integers.
MultiHeadAttention::MultiHeadAttention(int nState, int nHead)
    : query(nState, nState), key(nState, nState, false), value(nState, nState), out(nState, nState),
      nHead_(nHead), scale_(static_cast<float>(std::pow(nState / nHead, -0.25))) {
  registerModule("query", query);
  registerModule("key", key);
  registerModule("value", value);
  registerModule("out", out);
}

namespace {

// [1, T, C] -> [1, heads, T, C / heads]
mx::array splitHeads(const mx::array& x, int heads) {
  const int t = x.shape(1), c = x.shape(2);
  return mx::transpose(mx::reshape(x, {x.shape(0), t, heads, c / heads}), {0, 2, 1, 3});
}

}  // namespace

std::pair<mx::array, mx::array> MultiHeadAttention::keysValues(const mx::array& source) const {
  // The keys are scaled before they are cached or stored, so whoever uses them must scale only the
  // query. The scalar takes the source's dtype to keep float16 from being promoted.
  mx::array k = mx::multiply(splitHeads(key(source), nHead_), mx::array(scale_, source.dtype()));
  return {k, splitHeads(value(source), nHead_)};
}

namespace {

// The decoder's positions, a step's few or a prompt's many: scores, softmax
// and weighted values in one kernel on the pool, not a chain of small
// operations whose products each wake OpenBLAS's threads.
bool ownKernel(const mx::array& x) { return x.dtype() == mx::float32; }

}  // namespace

// Serves cross-attention, and self-attention where no kernel applies. The kernel gets the raw
// query with scale_, while the written-out path scales the query itself; keysT is already scaled
// in both.
mx::array MultiHeadAttention::attend(const mx::array& x, const mx::array& keysT, const mx::array& values,
                                     const std::optional<mx::array>& mask) const {
  if (!mask && ownKernel(x))
    return out(ml::cpu::attention(query(x), keysT, values, nHead_, scale_, /*keysTransposed=*/true));
  const int b = x.shape(0), t = x.shape(1), c = x.shape(2);
  mx::array q = mx::multiply(splitHeads(query(x), nHead_), mx::array(scale_, x.dtype()));
  mx::array scores = mx::matmul(q, keysT);
  // Added before the softmax, so a position at -infinity ends with a weight of exactly 0.
  if (mask) scores = mx::add(scores, *mask);
  // The softmax runs in float32 even for a float16 model, and the weights go back to the values'
  // dtype for the product.
  mx::array weights = ml::cpu::softmax(mx::astype(scores, mx::float32));
  mx::array context = mx::matmul(mx::astype(weights, values.dtype()), values);
  // Undoes splitHeads: [1, heads, T, headDim] becomes [1, T, C] again.
  context = mx::reshape(mx::transpose(context, {0, 2, 1, 3}), {b, t, c});
  return out(context);
}

// The order of the tests matters. tileAttention takes keys straight from the projection, so it
// needs the full factor scale_ * scale_; the calls after keysValues see scaled keys and pass
// scale_ alone. Swapping the two would change the softmax without any error.
mx::array MultiHeadAttention::operator()(const mx::array& x, const std::optional<mx::array>& mask,
                                         ml::KVCache* cache) const {
  // The encoder's many positions: one fused kernel, no scores matrix in memory.
  if (!cache && !mask && x.dtype() == mx::float32 && x.ndim() == 3 && x.shape(1) > ml::cpu::kFewRows)
    return out(ml::cpu::tileAttention(query(x), key(x), value(x), nHead_, scale_ * scale_));
  auto [k, v] = keysValues(x);
  // From here k and v cover the earlier tokens as well as the new ones.
  if (cache) std::tie(k, v) = cache->updateAndFetch(k, v);
  // The only mask a cached pass gets is the causal one over its new positions.
  if (cache && ownKernel(x)) {
    ml::cpu::AttentionMask causal;
    // Only the presence of a mask is read, not its values, so a mask of another shape passed with
    // a cache would be treated as causal.
    causal.causal = mask.has_value();
    return out(ml::cpu::attention(query(x), k, v, nHead_, scale_, /*keysTransposed=*/false, causal));
  }
  if (!mask && ownKernel(x) && x.shape(1) <= ml::cpu::kFewRows)
    return out(ml::cpu::attention(query(x), k, v, nHead_, scale_, /*keysTransposed=*/false));
  // What is left is float16 input or a mask without a cache. attend expects the last two key axes
  // swapped.
  return attend(x, mx::transpose(k, {0, 1, 3, 2}), v, mask);
}

ResidualAttentionBlock::ResidualAttentionBlock(int nState, int nHead, bool crossAttention)
    : attn(nState, nHead), attn_ln(nState), mlp1(nState, 4 * nState), mlp2(4 * nState, nState), mlp_ln(nState) {
  registerModule("attn", attn);
  registerModule("attn_ln", attn_ln);
  // Encoder blocks leave both pointers null, and the forward pass tests for that.
  if (crossAttention) {
    cross_attn = std::make_unique<MultiHeadAttention>(nState, nHead);
    cross_attn_ln = std::make_unique<ml::LayerNorm>(nState);
    registerModule("cross_attn", *cross_attn);
    registerModule("cross_attn_ln", *cross_attn_ln);
  }
  registerModule("mlp1", mlp1);
  registerModule("mlp2", mlp2);
  registerModule("mlp_ln", mlp_ln);
}

mx::array ResidualAttentionBlock::operator()(const mx::array& x, const std::optional<mx::array>& mask,
                                             ml::KVCache* cache,
                                             const std::pair<mx::array, mx::array>* crossKV) const {
  mx::array h = ml::cpu::add(x, attn(attn_ln(x), mask, cache));
  // No mask is passed here: each token may look at the whole window of audio.
  if (cross_attn && crossKV) {
    const mx::array y = (*cross_attn_ln)(h);
    h = ml::cpu::add(h, cross_attn->attend(y, crossKV->first, crossKV->second, std::nullopt));
  }
  return ml::cpu::add(h, mlp2(gelu(mlp1(mlp_ln(h)))));
}

// Both convolutions have width 3 and padding 1. The first keeps the length and the second, with
// stride 2, halves it: 3000 mel frames become 1500 positions.
AudioEncoder::AudioEncoder(const ModelDimensions& d)
    : conv1(d.n_mels, d.n_audio_state, 3, 1, 1),
      conv2(d.n_audio_state, d.n_audio_state, 3, 2, 1),
      ln_post(d.n_audio_state),
      positions_(sinusoids(d.n_audio_ctx, d.n_audio_state)) {
  registerModule("conv1", conv1);
  registerModule("conv2", conv2);
  for (int i = 0; i < d.n_audio_layer; ++i)
    blocks.push_back(std::make_unique<ResidualAttentionBlock>(d.n_audio_state, d.n_audio_head, false));
  registerModules("blocks", blocks);
  registerModule("ln_post", ln_post);
}

mx::array AudioEncoder::operator()(const mx::array& mel) const {
  // Input and positions are cast to the weights' dtype, so a float16 model stays in float16 and
  // does not reach the float32 kernels.
  const mx::Dtype type = const_cast<ml::Conv1d&>(conv1).weight().dtype();  // the kit has no const accessor
  mx::array x = gelu(conv1(mx::astype(mel, type)));
  x = gelu(conv2(x));
  // The position table has a fixed number of rows, so callers must pad a short window to full
  // length first.
  if (x.shape(1) != positions_.shape(0))
    throw EngineError("the encoder got " + std::to_string(x.shape(1)) + " positions, expected " +
                      std::to_string(positions_.shape(0)));
  x = ml::cpu::add(x, mx::broadcast_to(mx::astype(positions_, type), x.shape()));
  for (const auto& block : blocks) x = (*block)(x, std::nullopt, nullptr, nullptr);
  return ln_post(x);
}

// The cross-attention entries stay, so the same window can be decoded again from its first token
// without projecting the audio again.
void DecoderState::resetTokens() {
  for (auto& cache : self) cache.reset();
}

TextDecoder::TextDecoder(const ModelDimensions& d)
    : token_embedding(d.n_vocab, d.n_text_state),
      positional_embedding(mx::zeros({d.n_text_ctx, d.n_text_state}, mx::float32)),
      ln(d.n_text_state),
      nCtx_(d.n_text_ctx) {
  registerModule("token_embedding", token_embedding);
  registerParameter("positional_embedding", positional_embedding);
  for (int i = 0; i < d.n_text_layer; ++i)
    blocks.push_back(std::make_unique<ResidualAttentionBlock>(d.n_text_state, d.n_text_head, true));
  registerModules("blocks", blocks);
  registerModule("ln", ln);
}

DecoderState TextDecoder::startWindow(const mx::array& audioFeatures) const {
  DecoderState state;
  // One entry per block and in block order, because hidden pairs block i with self[i] and
  // cross[i].
  for (const auto& block : blocks) {
    state.self.emplace_back(64);
    auto [k, v] = block->cross_attn->keysValues(audioFeatures);
    // Read at every step: transposed once here rather than strided each time.
    state.cross.emplace_back(mx::contiguous(mx::transpose(k, {0, 1, 3, 2})), v);
  }
  return state;
}

mx::array TextDecoder::operator()(const mx::array& tokens, DecoderState& state) const {
  return token_embedding.asLinear(hidden(tokens, state));
}

mx::array TextDecoder::operator()(const mx::array& tokens, DecoderState& state, const std::vector<int>& rows) const {
  const mx::array h = hidden(tokens, state);
  const int t = tokens.shape(1);
  for (int row : rows)
    if (row < 0 || row >= t)
      throw EngineError("row " + std::to_string(row) + " asked of " + std::to_string(t) + " tokens");
  // The head is most of a prompt pass: it runs on the rows asked for only.
  if (rows.size() == 1 && rows.front() == t - 1 && t == 1) return token_embedding.asLinear(h);
  // Picks along the token axis: rows {0, 5} of a 6-token prompt give [1, 2, n_text_state]. The
  // single-token step returned above needs no picking.
  const mx::array picked = mx::take(h, mx::array(rows.data(), {static_cast<int>(rows.size())}, mx::int32), 1);
  return token_embedding.asLinear(mx::contiguous(picked));
}

mx::array TextDecoder::hidden(const mx::array& tokens, DecoderState& state) const {
  // The cached length is the position of the first new token: after 4 cached tokens, one more
  // takes row 4 of the positional embedding.
  const int offset = state.offset(), t = tokens.shape(1);
  if (offset + t > nCtx_)
    throw EngineError("the decoder has " + std::to_string(nCtx_) + " positions; " + std::to_string(offset + t) +
                      " were asked for");
  mx::array x = mx::add(token_embedding(tokens),
                        mx::astype(mx::slice(positional_embedding, {offset, 0}, {offset + t, positional_embedding.shape(1)}),
                                   positional_embedding.dtype()));
  std::optional<mx::array> mask;
  // A lone token may see everything before it, so it needs no mask. Several tokens at once must
  // not see those after them: with 2 cached and 3 new, the first new one sees 3 positions and the
  // last sees 5.
  if (t > 1) {
    const mx::array allowed = ml::causalMask(t, offset);
    mask = mx::where(allowed, mx::array(0.0f, x.dtype()), mx::array(-INFINITY, x.dtype()));
  }
  // Every block appends the same t tokens to its own cache, which is why offset() can read the
  // first cache for all of them.
  for (std::size_t i = 0; i < blocks.size(); ++i) x = (*blocks[i])(x, mask, &state.self[i], &state.cross[i]);
  return ln(x);
}

WhisperModel::WhisperModel(const ModelDimensions& dims) : dims_(dims), encoder(dims), decoder(dims) {
  registerModule("encoder", encoder);
  registerModule("decoder", decoder);
}

// One encoder weight answers for the whole model, which relies on all float parameters sharing a
// dtype.
mx::Dtype WhisperModel::floatType() const { return const_cast<ml::Conv1d&>(encoder.conv1).weight().dtype(); }

}  // namespace mirel::whisper
