/*
 * Computes multi-head attention in two parallel passes. tileAttention checks the shapes and wraps
 * float32 inputs in a primitive, whose evaluation calls attendTiles; other types are built from
 * MLX operations. The first pass packs the keys and values of a (batch, head) pair into panels,
 * and the second takes blocks of queries through scores, softmax and weighted sum. The panel width
 * comes from the same kernel table that later reads the panels, so packing and product must use
 * one table.
 */
#include "ml/cpu/tile_attention.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "mlx/ops.h"
#include "ml/cpu/dispatch.h"
#include "ml/cpu/isa.h"
#include "ml/cpu/kernel_pool.h"
#include "ml/cpu/kernels.h"
#include "ml/cpu/row_major.h"
#include "ml/cpu/tile_kernels.h"

namespace mirel::ml::cpu {

namespace mx = mlx::core;

// Both AVX-512 levels share one table.
const TileKernels& tileKernels() {
  switch (activeIsa()) {
    case Isa::Avx512Vnni:
    case Isa::Avx512: return avx512TileKernels();
    case Isa::Avx2: return avx2TileKernels();
    case Isa::Portable: break;
  }
  return portableTileKernels();
}

namespace {

// The scores of a block of queries take about this much of a core's cache.
constexpr std::size_t kScoreBytes = 128 * 1024;

void attendTiles(const float* q, const float* k, const float* v, int batch, int queries, int keys, int heads,
                 int dims, float scale, float* out) {
  const TileKernels& tiles = tileKernels();
  const KernelTable& table = kernels();
  const std::size_t width = static_cast<std::size_t>(heads) * dims, panel = static_cast<std::size_t>(tiles.panel);
  // Each (batch, head)'s keys, transposed and scaled, and its values, packed
  // once as the product kernel's panels (padding zero).
  const std::size_t keyPanels = (static_cast<std::size_t>(keys) + panel - 1) / panel;
  // Rounds up: with panels of 16, 80 features take 5 panels and 81 take 6, the last mostly
  // padding.
  const std::size_t valuePanels = (static_cast<std::size_t>(dims) + panel - 1) / panel;
  const std::size_t keySize = keyPanels * dims * panel, valueSize = valuePanels * keys * panel;
  thread_local std::vector<float> packed;  // reused: products run on MLX's stream thread
  packed.resize(static_cast<std::size_t>(batch) * heads * (keySize + valueSize));
  // Workers must go through these pointers. packed is thread_local, so naming it inside the
  // lambdas would reach the worker's own vector, not this one. The pointers are taken after the
  // resize, which may move the buffer.
  float* const packedKeys = packed.data();
  float* const packedValues = packed.data() + static_cast<std::size_t>(batch) * heads * keySize;
  parallelFor(batch * heads, [&](int bh) {
    const int b = bh / heads, h = bh % heads;
    // First key of batch b, moved along to head h's features; successive keys are width floats
    // apart.
    const std::size_t base = static_cast<std::size_t>(b) * keys * width + static_cast<std::size_t>(h) * dims;
    float* kp = packedKeys + static_cast<std::size_t>(bh) * keySize;
    for (std::size_t p = 0; p < keyPanels; ++p)
      for (int d = 0; d < dims; ++d) {
        // Keys are the columns here and features the rows, so panel p holds feature d of panel
        // consecutive keys side by side. That is the transpose the score product needs.
        float* dst = kp + (p * dims + d) * panel;
        for (std::size_t j = 0; j < panel; ++j) {
          const std::size_t s = p * panel + j;
          // Scaling the keys scales the scores, which saves a pass over them later.
          dst[j] = s < static_cast<std::size_t>(keys) ? k[base + s * width + d] * scale : 0.0f;
        }
      }
    float* vp = packedValues + static_cast<std::size_t>(bh) * valueSize;
    for (std::size_t p = 0; p < valuePanels; ++p)
      for (int s = 0; s < keys; ++s) {
        // Values keep keys as rows and features as columns, since the second product sums over
        // keys.
        float* dst = vp + (p * keys + s) * panel;
        for (std::size_t j = 0; j < panel; ++j) {
          const std::size_t d = p * panel + j;
          dst[j] = d < static_cast<std::size_t>(dims) ? v[base + s * width + d] : 0.0f;
        }
      }
  });
  // Query rows per block, rounded down to a multiple of 6 but at least 6. With 1500 keys, 131072 /
  // 6000 gives 21, so 18 rows; with 10000 keys it gives 3, which rounds to 0 and becomes 6. keys
  // must not be zero.
  const int block =
      static_cast<int>(std::max<std::size_t>(6, kScoreBytes / (static_cast<std::size_t>(keys) * sizeof(float)) / 6 * 6));
  const int blocks = (queries + block - 1) / block;
  parallelFor(batch * heads * blocks, [&](int task) {
    // Blocks of one (batch, head) are numbered together: with 3 blocks of 18 queries, task 7 is bh
    // 2 starting at query 18.
    const int t0 = task % blocks * block, bh = task / blocks;
    const int b = bh / heads, h = bh % heads;
    // The last block may be short: 50 queries in blocks of 18 leave 14.
    const int rows = std::min(block, queries - t0);
    thread_local std::vector<float> scores;  // this worker's own, grown once
    const std::size_t need = static_cast<std::size_t>(block) * keys;
    if (scores.size() < need) scores.resize(need);
    const std::size_t first = (static_cast<std::size_t>(b) * queries + t0) * width + static_cast<std::size_t>(h) * dims;
    // Stepping by width reads one head's queries in place, without splitting the heads apart
    // first.
    tiles.product(q + first, width, packedKeys + static_cast<std::size_t>(bh) * keySize, rows, keys, dims,
                  scores.data(), keys);
    table.softmaxRows(scores.data(), scores.data(), static_cast<std::size_t>(keys), 0, static_cast<std::size_t>(rows));
    // Writes just this head's dims columns of this block's rows, so tasks share the output without
    // overlapping.
    tiles.product(scores.data(), keys, packedValues + static_cast<std::size_t>(bh) * valueSize, rows, dims, keys,
                  out + first, width);
  });
}

class TileAttention : public CpuPrimitive {
 public:
  TileAttention(mx::Stream stream, int heads, float scale) : CpuPrimitive(stream), heads_(heads), scale_(scale) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    // Copies heads and scale, so the task holds no pointer to the primitive.
    dispatchOnEncoder(stream(), inputs, out, [heads = heads_, scale = scale_](const std::vector<mx::array>& in,
                                                                              mx::array& y) {
      std::vector<float> qs, ks, vs;
      const int batch = in[0].shape(0), queries = in[0].shape(1), keys = in[1].shape(1);
      attendTiles(rowMajor(in[0], qs), rowMajor(in[1], ks), rowMajor(in[2], vs), batch, queries, keys, heads,
                  in[0].shape(2) / heads, scale, y.data<float>());
    });
  }

  const char* name() const override { return "MirelTileAttention"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    // The cast is valid only if the caller has already matched the primitive types.
    const auto& o = static_cast<const TileAttention&>(other);
    return heads_ == o.heads_ && scale_ == o.scale_;
  }
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override { return {inputs[0].shape()}; }

 private:
  int heads_;
  float scale_;
};

}  // namespace

mx::array tileAttention(const mx::array& q, const mx::array& k, const mx::array& v, int heads, float scale) {
  // The order matters: ranks are checked before axes are read, and heads before it divides.
  if (q.ndim() != 3 || k.ndim() != 3 || v.shape() != k.shape() || q.shape(0) != k.shape(0) ||
      q.shape(2) != k.shape(2) || heads <= 0 || q.shape(2) % heads != 0)
    throw std::invalid_argument("attention: queries, keys and values of shapes [B, T, C], [B, S, C] and [B, S, C], "
                                "C a multiple of the " + std::to_string(heads) + " heads, are needed");
  // Softmax over no keys has no meaning, and the block size in attendTiles divides by the key
  // count.
  if (k.shape(1) == 0) throw std::invalid_argument("attention: there are no keys to attend to");
  if (q.dtype() == mx::float32 && k.dtype() == mx::float32 && v.dtype() == mx::float32)
    return mx::array(q.shape(), mx::float32,
                     std::make_shared<TileAttention>(mx::default_stream(mx::Device::cpu), heads, scale), {q, k, v});
  const int b = q.shape(0), t = q.shape(1), s = k.shape(1), c = q.shape(2), d = c / heads;
  // Gives [B, heads, n, D], so matmul treats batch and head as batch axes.
  auto split = [&](const mx::array& x, int n) {
    return mx::transpose(mx::reshape(x, {b, n, heads, d}), {0, 2, 1, 3});
  };
  // The scale takes the queries' type, so a float32 constant doesn't promote half-precision
  // scores.
  mx::array scores = mx::multiply(mx::matmul(split(q, t), mx::transpose(split(k, s), {0, 1, 3, 2})),
                                  mx::array(scale, q.dtype()));
  mx::array weights = mx::softmax(scores, -1, /*precise=*/true);
  return mx::reshape(mx::transpose(mx::matmul(weights, split(v, s)), {0, 2, 1, 3}), {b, t, c});
}

}  // namespace mirel::ml::cpu
