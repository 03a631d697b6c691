/*
 * Runs a decoder-only language model on MLX arrays. Token ids go through hidden(), which embeds
 * them and passes them through the layers, each one extending its own entry of the caller's
 * caches; logits() then normalises the last positions and projects them to the vocabulary. The
 * caches carry the state between calls, so a prompt and the tokens after it must go in order
 * through the same set. fuseProjections() swaps groups of projections for one joined product, and
 * the forward code picks whichever form a layer has.
 */
#include "lm/causal_lm.h"

#include <cmath>

#include "mlx/ops.h"
#include "mlx/transforms.h"

#include "ml/cpu/attention.h"
#include "ml/cpu/block_dequant.h"
#include "ml/cpu/elementwise.h"

namespace mirel::lm {

namespace {

// [B, L, heads * headDim] becomes [B, heads, L, headDim]; joinHeads undoes it.
mx::array splitHeads(const mx::array& x, int heads, int headDim) {
  return mx::transpose(mx::reshape(x, {x.shape(0), x.shape(1), heads, headDim}), {0, 2, 1, 3});
}

mx::array joinHeads(const mx::array& x) {
  return mx::reshape(mx::transpose(x, {0, 2, 1, 3}), {x.shape(0), x.shape(2), x.shape(1) * x.shape(3)});
}

// Makes `out` one layer for `parts` that share their input and kind of
// weights: their output rows one after another. Leaves it empty when they
// differ.
void join(std::optional<ml::Linear>& out, std::initializer_list<ml::Linear*> parts) {
  const ml::Linear& first = **parts.begin();
  int outputs = 0;
  for (const ml::Linear* p : parts) {
    const auto q = p->quantization(), q0 = first.quantization();
    if (p->inputDims() != first.inputDims() || p->hasBias() != first.hasBias() || q.has_value() != q0.has_value() ||
        (q && (q->bits != q0->bits || q->groupSize != q0->groupSize)))
      return;
    outputs += p->outputDims();
  }
  out.emplace(first.inputDims(), outputs, first.hasBias());
  // Quantizing first gives the new layer the same kind of parameters as its parts, so the name
  // lookup below finds a piece in each of them.
  if (first.quantization()) out->quantize(*first.quantization());
  std::vector<mx::array> made;
  for (auto& [name, slot] : out->parameters()) {
    std::vector<mx::array> pieces;
    for (ml::Linear* p : parts)
      for (auto& [n, s] : p->parameters())
        if (n == name) pieces.push_back(*s);
    *slot = mx::concatenate(pieces, 0);
    made.push_back(*slot);
  }
  // MLX is lazy: until they are evaluated, the joined arrays keep the parts' arrays alive as
  // inputs of the graph. Evaluating before the parts are emptied is what lets their memory go.
  // From then on the separate layers hold no weights and must not be called.
  mx::eval(made);
  for (ml::Linear* p : parts)
    for (auto& [n, s] : p->parameters()) *s = mx::zeros({0}, s->dtype());
}

}  // namespace

// The scale is one over the root of the head size: 0.125 for a headDim of 64. The output
// projection has no bias, whatever attentionBias says.
Attention::Attention(const LanguageModelConfig& c)
    : heads(c.heads),
      kvHeads(c.kvHeads),
      headDim(c.headDim),
      scale(1.0f / std::sqrt(static_cast<float>(c.headDim))),
      q_proj(c.hiddenSize, c.heads * c.headDim, c.attentionBias),
      k_proj(c.hiddenSize, c.kvHeads * c.headDim, c.attentionBias),
      v_proj(c.hiddenSize, c.kvHeads * c.headDim, c.attentionBias),
      o_proj(c.heads * c.headDim, c.hiddenSize, false) {
  registerModule("q_proj", q_proj);
  registerModule("k_proj", k_proj);
  registerModule("v_proj", v_proj);
  registerModule("o_proj", o_proj);
}

mx::array Attention::operator()(const mx::array& x, ml::KVCache& cache, const mx::array& ropePeriods) const {
  // Read before the cache takes this call's rows, so the block is rotated from the position where
  // it starts.
  const int position = cache.offset();
  const int queries = x.shape(1);
  auto rotate = [&](const mx::array& a) {
    return ml::cpu::rope(a, headDim, /*traditional=*/false, std::nullopt, 1.0f, position, ropePeriods);
  };
  std::vector<mx::array> qkvParts;
  // The split points are running ends, in the order fuseProjections() joined the rows. With 8
  // heads, 2 kvHeads and a headDim of 64 they are 512 and 640: q is 0 to 511, k 512 to 639 and v
  // 640 to 767.
  if (qkv) qkvParts = mx::split((*qkv)(x), {heads * headDim, (heads + kvHeads) * headDim}, -1);
  else qkvParts = {q_proj(x), k_proj(x), v_proj(x)};
  const mx::array q = rotate(splitHeads(qkvParts[0], heads, headDim));
  // Keys are rotated before they are cached, so rows from earlier calls keep the rotation of their
  // own position. Values carry no position.
  mx::array k = rotate(splitHeads(qkvParts[1], kvHeads, headDim));
  mx::array v = splitHeads(qkvParts[2], kvHeads, headDim);
  std::tie(k, v) = cache.updateAndFetch(k, v);
  // The cache's rows are read in place, a prompt's block in tiles of
  // queries: no [heads, queries, positions] score tensor is ever made.
  const ml::cpu::AttentionMask mask{queries > 1, 0};
  // A single query is the newest position and may look at everything cached, so the causal mask is
  // set just for longer blocks.
  return o_proj(ml::cpu::attention(joinHeads(q), k, v, heads, scale, false, mask));
}

MLP::MLP(const LanguageModelConfig& c)
    : gate_proj(c.hiddenSize, c.intermediateSize, c.mlpBias),
      up_proj(c.hiddenSize, c.intermediateSize, c.mlpBias),
      down_proj(c.intermediateSize, c.hiddenSize, c.mlpBias) {
  registerModule("gate_proj", gate_proj);
  registerModule("up_proj", up_proj);
  registerModule("down_proj", down_proj);
}

mx::array MLP::operator()(const mx::array& x) const {
  if (gate_up) {
    // Both halves are intermediateSize wide, gate first, as they were joined.
    const std::vector<mx::array> both = mx::split((*gate_up)(x), 2, -1);
    return down_proj(ml::cpu::swiglu(both[0], both[1]));
  }
  const mx::array gate = gate_proj(x);
  return down_proj(ml::cpu::swiglu(gate, up_proj(x)));
}

DecoderLayer::DecoderLayer(const LanguageModelConfig& c)
    : self_attn(c),
      mlp(c),
      input_layernorm(c.hiddenSize, static_cast<float>(c.rmsNormEps)),
      post_attention_layernorm(c.hiddenSize, static_cast<float>(c.rmsNormEps)) {
  registerModule("self_attn", self_attn);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", input_layernorm);
  registerModule("post_attention_layernorm", post_attention_layernorm);
}

mx::array DecoderLayer::operator()(const mx::array& x, ml::KVCache& cache, const mx::array& ropePeriods) const {
  const mx::array h = mx::add(x, self_attn(input_layernorm(x), cache, ropePeriods));
  return mx::add(h, mlp(post_attention_layernorm(h)));
}

Backbone::Backbone(const LanguageModelConfig& c)
    : embed_tokens(c.vocabSize, c.hiddenSize), norm(c.hiddenSize, static_cast<float>(c.rmsNormEps)) {
  registerModule("embed_tokens", embed_tokens);
  for (int i = 0; i < c.layers; ++i) layers.push_back(std::make_unique<DecoderLayer>(c));
  registerModules("layers", layers);
  registerModule("norm", norm);
}

// ropePeriods_ starts as a placeholder, since an mx::array has no default constructor; the body
// fills it in.
CausalLM::CausalLM(const LanguageModelConfig& c) : model(c), config_(c), ropePeriods_(mx::array(0.0f)) {
  registerModule("model", model);
  if (!c.tieWordEmbeddings) {
    lm_head.emplace(c.hiddenSize, c.vocabSize, false);
    registerModule("lm_head", *lm_head);
  }
  // MLX's rope takes periods (1 / inverse frequency) per pair of dimensions.
  const std::vector<double> inv = ropeInverseFrequencies(c);
  std::vector<float> periods(inv.size());
  // An inverse frequency of 0.01 becomes a period of 100.
  for (std::size_t i = 0; i < inv.size(); ++i) periods[i] = static_cast<float>(1.0 / inv[i]);
  ropePeriods_ = mx::array(periods.data(), {static_cast<int>(periods.size())}, mx::float32);
}

// Must run after the weights are in, as it copies their current values. Layers already joined are
// skipped, and a group whose parts differ stays separate and works as before.
void CausalLM::fuseProjections() {
  for (auto& layer : model.layers) {
    Attention& a = layer->self_attn;
    if (!a.qkv) join(a.qkv, {&a.q_proj, &a.k_proj, &a.v_proj});
    MLP& m = layer->mlp;
    if (!m.gate_up) join(m.gate_up, {&m.gate_proj, &m.up_proj});
  }
}

KVCaches CausalLM::makeCaches(int positions) const {
  KVCaches caches(static_cast<std::size_t>(config_.layers));
  for (auto& c : caches) c.reserve(positions);
  return caches;
}

mx::array CausalLM::hidden(const mx::array& ids, KVCaches& caches) const {
  mx::array h = model.embed_tokens(ids);
  // A prompt's block is evaluated layer by layer: MLX would otherwise
  // allocate the outputs of the layers ahead while the kernels still run,
  // several layers of a block's widest products resident at once.
  const bool block = ids.ndim() == 2 && ids.shape(1) >= ml::cpu::kBlockRows;
  for (std::size_t i = 0; i < model.layers.size(); ++i) {
    h = (*model.layers[i])(h, caches[i], ropePeriods_);
    // The last layer's output is left lazy, for the caller to evaluate along with what it builds
    // on it.
    if (block && i + 1 < model.layers.size()) mx::eval(h);
  }
  return h;
}

mx::array CausalLM::logits(const mx::array& hidden, int lastPositions) const {
  const int length = hidden.shape(1);
  // Asking for more positions than there are gives them all. For a length of 12 and n of 1 the
  // slice is 11 to 12, so the norm and the wide vocabulary product run on one row, not twelve.
  const int n = std::min(lastPositions, length);
  mx::array h = mx::slice(hidden, {0, length - n, 0}, {hidden.shape(0), length, hidden.shape(2)});
  h = model.norm(h);
  return lm_head ? (*lm_head)(h) : model.embed_tokens.asLinear(h);
}

}  // namespace mirel::lm
