/*
 * Decodes one token at a time on the CPU, reading the model's MLX weight buffers in place instead
 * of building a graph. The constructor turns each layer's weights into raw pointers with sizes and
 * allocates the scratch buffers that step() reuses. A weight that cannot be read this way clears
 * usable_, and step() then refuses to run. step() carries one hidden vector through the layers,
 * appends a key and value row per layer to the caller's caches, and ends in logits. The pointers
 * borrow from the model's arrays, so those must stay alive and unreplaced while the decoder is in
 * use.
 */
#include "lm/decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "mlx/transforms.h"

#include "ml/cpu/attention.h"
#include "ml/cpu/products.h"

namespace mirel::lm {

namespace {

using Clock = std::chrono::steady_clock;

// The array's own dense buffer, evaluated, or null when it is not one.
template <class T>
const T* dense(const mx::array& a, mx::Dtype type) {
  if (a.dtype() != type) return nullptr;
  // Loading evaluates the weights; a model built in place may not have.
  if (!a.is_available()) mx::eval(a);
  // Callers index the pointer as row * cols, which holds only for a row-major buffer with exactly
  // one stored value per element. A transposed or broadcast view fails here.
  if (!a.flags().row_contiguous || a.data_size() != a.size()) return nullptr;
  return a.data<T>();
}

// A quantised layer's scales and biases as the kernels read them in place,
// or false when they are of a type they cannot.
bool storedScales(const mx::array& scales, const mx::array& biases, ml::cpu::QuantizedMatrix& q) {
  // One scaleType describes both arrays, so mixed types cannot be represented.
  if (scales.dtype() != biases.dtype()) return false;
  if (scales.dtype() == mx::float32) {
    q.scaleType = ml::cpu::ScaleType::float32;
    q.scales = dense<float>(scales, mx::float32);
    q.biases = dense<float>(biases, mx::float32);
  } else if (scales.dtype() == mx::float16 || scales.dtype() == mx::bfloat16) {
    // Both half-width types are passed on as raw 16-bit words; scaleType alone tells the reader
    // how to decode them.
    q.scaleType = scales.dtype() == mx::float16 ? ml::cpu::ScaleType::float16 : ml::cpu::ScaleType::bfloat16;
    q.scales = dense<std::uint16_t>(scales, scales.dtype());
    q.biases = dense<std::uint16_t>(biases, biases.dtype());
  } else {
    return false;
  }
  return q.scales != nullptr && q.biases != nullptr;
}

}  // namespace

// Nothing is thrown for unreadable weights: usable_ is only ever and-ed, here and in product(), so
// one failure anywhere sticks until step() reports it.
Decoder::Decoder(const CausalLM& model) : model_(model), c_(model.config()) {
  const Backbone& b = model.model;
  for (const auto& layer : b.layers) {
    const Attention& a = layer->self_attn;
    const MLP& m = layer->mlp;
    Layer l{};
    l.inputNorm = dense<float>(layer->input_layernorm.weight(), mx::float32);
    l.postNorm = dense<float>(layer->post_attention_layernorm.weight(), mx::float32);
    usable_ = usable_ && l.inputNorm && l.postNorm;
    // A fused layer gives one product whose output already holds queries, keys and values end to
    // end. Three separate ones are kept in that same order, so step() can write either form into
    // qkv_ back to back.
    if (a.qkv) l.qkv = {product(*a.qkv)};
    else l.qkv = {product(a.q_proj), product(a.k_proj), product(a.v_proj)};
    l.o = product(a.o_proj);
    // Gate first, then up: step() takes the first half of gateUp_ as the gate.
    if (m.gate_up) l.gateUp = {product(*m.gate_up)};
    else l.gateUp = {product(m.gate_proj), product(m.up_proj)};
    l.down = product(m.down_proj);
    layers_.push_back(std::move(l));
  }
  finalNorm_ = dense<float>(b.norm.weight(), mx::float32);
  usable_ = usable_ && finalNorm_;
  const ml::Embedding& e = b.embed_tokens;
  if (const auto q = e.quantization()) {
    table_.quantized = true;
    const auto* packed = dense<std::uint32_t>(e.weight(), mx::uint32);
    table_.q = {reinterpret_cast<const std::uint8_t*>(packed), nullptr, nullptr, e.count(), e.dims(), q->groupSize, q->bits};
    // storedScales stands first in the condition so that it fills in the two null pointers even
    // when usable_ is already false.
    usable_ = storedScales(e.scales(), e.quantBiases(), table_.q) && usable_ && packed;
  } else {
    table_.weight = dense<float>(e.weight(), mx::float32);
    usable_ = usable_ && table_.weight;
  }
  table_.rows = e.count();
  table_.cols = e.dims();
  // Without a head of its own the model reuses the embedding table, whose product with the hidden
  // vector gives one logit per token row. The copy needs table_ to be complete by now.
  head_ = model.lm_head ? product(*model.lm_head) : table_;
  // The periods the graph's rotary turn is given, and their inverses as it
  // computes them, so that both paths turn by the same angles.
  for (double f : ropeInverseFrequencies(c_)) inverseFrequencies_.push_back(1.0 / static_cast<float>(1.0 / f));
  // The rotation pairs value i with value i + headDim / 2, so the width must be even with one
  // frequency per pair: 64 values need 32.
  if (c_.headDim % 2 != 0 || static_cast<int>(inverseFrequencies_.size()) != c_.headDim / 2) usable_ = false;

  // With 8 heads, 2 key/value heads and a headDim of 64 this is (8 + 4) * 64 = 768 floats: 512 for
  // queries, 128 for keys, 128 for values.
  const std::size_t qkvWidth = static_cast<std::size_t>(c_.heads + 2 * c_.kvHeads) * c_.headDim;
  x_.resize(c_.hiddenSize);
  normed_.resize(c_.hiddenSize);
  qkv_.resize(qkvWidth);
  attended_.resize(static_cast<std::size_t>(c_.heads) * c_.headDim);
  projected_.resize(c_.hiddenSize);
  gateUp_.resize(2 * static_cast<std::size_t>(c_.intermediateSize));
  hiddenMlp_.resize(c_.intermediateSize);
  logits_.resize(c_.vocabSize);
  cosines_.resize(c_.headDim / 2);
  sines_.resize(c_.headDim / 2);
}

// Describes a linear layer by borrowed pointers and sizes, clearing usable_ if its weight, scales
// or bias cannot be read directly.
Decoder::Product Decoder::product(const ml::Linear& linear) {
  Product p;
  p.rows = linear.outputDims();
  p.cols = linear.inputDims();
  if (linear.hasBias()) {
    p.bias = dense<float>(const_cast<ml::Linear&>(linear).bias(), mx::float32);
    usable_ = usable_ && p.bias;
  }
  if (const auto q = linear.quantization()) {
    p.quantized = true;
    const auto* packed = dense<std::uint32_t>(linear.weight(), mx::uint32);
    p.q = {reinterpret_cast<const std::uint8_t*>(packed), nullptr, nullptr, p.rows, p.cols, q->groupSize, q->bits};
    usable_ = storedScales(linear.scales(), linear.quantBiases(), p.q) && usable_ && packed;
  } else {
    p.weight = dense<float>(linear.weight(), mx::float32);
    usable_ = usable_ && p.weight && linear.weight().shape() == mx::Shape{p.rows, p.cols};
  }
  return p;
}

// Counts each product's weights in full but only one row of the embedding table, since a step
// looks up a single token. A head that shares the table is still counted whole, because the final
// product reads all of it.
std::size_t Decoder::weightBytesPerStep() const {
  auto bytes = [](const Product& p) {
    std::size_t b = p.quantized ? p.q.storedBytes() : static_cast<std::size_t>(p.rows) * p.cols * sizeof(float);
    return b + (p.bias != nullptr ? static_cast<std::size_t>(p.rows) * sizeof(float) : 0);
  };
  std::size_t total = bytes(head_);
  for (const Layer& l : layers_) {
    for (const Product& p : l.qkv) total += bytes(p);
    for (const Product& p : l.gateUp) total += bytes(p);
    total += bytes(l.o) + bytes(l.down) + 2 * static_cast<std::size_t>(c_.hiddenSize) * sizeof(float);
  }
  total += static_cast<std::size_t>(c_.hiddenSize) * sizeof(float);  // the final norm
  // A quantised row is its packed bits plus one scale and one bias for each group.
  if (table_.quantized)
    total += table_.q.rowBytes() + 2 * table_.q.scaleBytes() * static_cast<std::size_t>(table_.cols / table_.q.groupSize);
  else
    total += static_cast<std::size_t>(table_.cols) * sizeof(float);
  return total;
}

void Decoder::run(const Product& p, const float* x, float* y) {
  const auto t = profiling_ ? Clock::now() : Clock::time_point{};
  if (p.quantized) ml::cpu::quantizedProduct(x, 1, p.q, p.bias, y);
  else ml::cpu::fewRowsProduct(x, 1, p.weight, p.rows, p.cols, p.bias, y);
  if (profiling_) profile_.products += std::chrono::duration<double>(Clock::now() - t).count();
}

// One row of the table; a quantised row as the graph's dequantisation gives
// it: scale * q + bias per value.
void Decoder::embed(int id, float* out) const {
  const int dims = table_.cols;
  if (!table_.quantized) {
    std::copy_n(table_.weight + static_cast<std::size_t>(id) * dims, dims, out);
    return;
  }
  const ml::cpu::QuantizedMatrix& w = table_.q;
  const std::uint8_t* row = w.packed + static_cast<std::size_t>(id) * w.rowBytes();
  const std::size_t groups = static_cast<std::size_t>(dims / w.groupSize);
  // Scales and biases are stored row after row, one per group. With 64 dims in groups of 32, row 3
  // starts at index 6, and its value 40 uses index 7.
  const std::size_t first = static_cast<std::size_t>(id) * groups;
  const unsigned mask = (1u << w.bits) - 1;
  const std::size_t rowBytes = w.rowBytes();
  for (int k = 0; k < dims; ++k) {
    // A little-endian bit stream: value k starts at bit k * bits and may
    // reach into the next byte.
    const std::size_t bit = static_cast<std::size_t>(k) * w.bits, byte = bit / 8;
    unsigned word = row[byte];
    // With 6 bits, value 1 starts at bit 6: two bits come from byte 0 and four from byte 1. The
    // test keeps the last value of a row from reading past the row's end.
    if (byte + 1 < rowBytes) word |= static_cast<unsigned>(row[byte + 1]) << 8;
    const float q = static_cast<float>((word >> (bit % 8)) & mask);
    const std::size_t g = static_cast<std::size_t>(k / w.groupSize);
    out[k] = ml::cpu::scaleAt(w.scales, w.scaleType, first + g) * q + ml::cpu::scaleAt(w.biases, w.scaleType, first + g);
  }
}

std::span<float> Decoder::step(int id, KVCaches& caches) {
  if (!usable_) throw std::logic_error("this model's weights cannot be read in place; decode it through the graph");
  if (id < 0 || id >= table_.rows)
    throw std::invalid_argument("token id " + std::to_string(id) + " is outside the vocabulary");
  if (caches.size() != layers_.size()) throw std::invalid_argument("one cache per layer is needed");
  const auto start = Clock::now();
  const ml::cpu::KernelTable& k = ml::cpu::kernels();
  const int heads = c_.heads, kvHeads = c_.kvHeads, d = c_.headDim, half = d / 2, hidden = c_.hiddenSize;
  const int position = caches[0].offset();
  // All layers and heads turn by the same angles, so they are computed once per token. At position
  // 0 the cosines are 1 and the sines 0, which leaves the vectors as they are.
  for (int i = 0; i < half; ++i) {
    const double theta = static_cast<double>(position) * 1.0f * inverseFrequencies_[i];
    cosines_[i] = static_cast<float>(std::cos(theta));
    sines_[i] = static_cast<float>(std::sin(theta));
  }
  auto rotate = [&](float* v) {
    for (int i = 0; i < half; ++i) {
      // Both values are read before either is written, since the second result needs the old first
      // value. For a width of 4 the pairs are (0, 2) and (1, 3).
      const float x1 = v[i], x2 = v[i + half];
      v[i] = x1 * cosines_[i] - x2 * sines_[i];
      v[i + half] = x1 * sines_[i] + x2 * cosines_[i];
    }
  };
  const float eps = model_.model.norm.eps();
  embed(id, x_.data());
  for (std::size_t li = 0; li < layers_.size(); ++li) {
    const Layer& l = layers_[li];
    const DecoderLayer& source = *model_.model.layers[li];
    k.normRows(x_.data(), normed_.data(), hidden, l.inputNorm, nullptr, source.input_layernorm.eps(), true, 0, 1);
    float* out = qkv_.data();
    for (const Product& p : l.qkv) {
      run(p, normed_.data(), out);
      out += p.rows;
    }
    float* q = qkv_.data();
    float* keys = q + static_cast<std::size_t>(heads) * d;
    const float* values = keys + static_cast<std::size_t>(kvHeads) * d;
    // Only queries and keys are turned; values go into the cache as projected.
    for (int h = 0; h < heads; ++h) rotate(q + static_cast<std::size_t>(h) * d);
    for (int h = 0; h < kvHeads; ++h) rotate(keys + static_cast<std::size_t>(h) * d);
    // The angles and the row written below both come from the first cache's length, so every layer
    // must agree with it.
    if (caches[li].offset() != position) throw std::invalid_argument("the layers' caches hold different lengths");
    const ml::KVCache::Storage slot = caches[li].nextSlot(1, kvHeads, d);
    const std::size_t headStride = static_cast<std::size_t>(slot.capacity) * d;
    // Keys are stored already turned, so later steps use them as they are. With a capacity of 256
    // and d = 64, head 1 at position 5 starts at 16384 + 320 = 16704.
    for (int h = 0; h < kvHeads; ++h) {
      std::copy_n(keys + static_cast<std::size_t>(h) * d, d, slot.keys + h * headStride + static_cast<std::size_t>(position) * d);
      std::copy_n(values + static_cast<std::size_t>(h) * d, d,
                  slot.values + h * headStride + static_cast<std::size_t>(position) * d);
    }
    caches[li].advance();

    const auto a = profiling_ ? Clock::now() : Clock::time_point{};
    ml::cpu::AttentionJob job{};
    job.queries = q;
    job.keys = slot.keys;
    job.values = slot.values;
    job.keyBatchStride = job.valueBatchStride = static_cast<std::ptrdiff_t>(kvHeads * headStride);
    job.keyHeadStride = job.valueHeadStride = static_cast<std::ptrdiff_t>(headStride);
    job.keyRowStride = job.valueRowStride = d;
    job.keysTransposed = false;
    job.batch = 1;
    job.queryCount = 1;
    job.heads = heads;
    job.kvHeads = kvHeads;
    // Includes the row just written, so the token attends to itself as well: at position 5, rows 0
    // to 5.
    job.length = position + 1;
    job.dims = d;
    job.scale = source.self_attn.scale;
    // No mask is needed: the rows read hold only this token and those before it.
    job.causal = false;
    job.window = 0;
    job.out = attended_.data();
    ml::cpu::attendFewQueries(job);
    if (profiling_) profile_.attention += std::chrono::duration<double>(Clock::now() - a).count();

    run(l.o, attended_.data(), projected_.data());
    // x_ was left unnormalised, so the attention output adds to the original vector; the next norm
    // then reads the sum.
    for (int i = 0; i < hidden; ++i) x_[i] = x_[i] + projected_[i];
    k.normRows(x_.data(), normed_.data(), hidden, l.postNorm, nullptr, source.post_attention_layernorm.eps(), true, 0, 1);
    out = gateUp_.data();
    for (const Product& p : l.gateUp) {
      run(p, normed_.data(), out);
      out += p.rows;
    }
    const std::size_t width = static_cast<std::size_t>(c_.intermediateSize);
    k.swiglu(gateUp_.data(), gateUp_.data() + width, hiddenMlp_.data(), 0, width);
    run(l.down, hiddenMlp_.data(), projected_.data());
    for (int i = 0; i < hidden; ++i) x_[i] = x_[i] + projected_[i];
  }
  k.normRows(x_.data(), normed_.data(), hidden, finalNorm_, nullptr, eps, true, 0, 1);
  run(head_, normed_.data(), logits_.data());
  // Reached only by steps that finish, so a step that throws adds nothing to the total or the
  // count.
  if (profiling_) {
    profile_.total += std::chrono::duration<double>(Clock::now() - start).count();
    ++profile_.steps;
  }
  // A view of the decoder's own buffer: the next step overwrites it, so copy whatever must outlast
  // that.
  return {logits_.data(), logits_.size()};
}

}  // namespace mirel::lm
