#include "ml/cpu/float_matmul.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "mlx/ops.h"
#include "ml/cpu/dispatch.h"
#include "ml/cpu/kernel_pool.h"
#include "ml/cpu/products.h"
#include "ml/cpu/row_major.h"
#include "ml/cpu/tile_kernels.h"

namespace mirel::ml::cpu {

namespace mx = mlx::core;

namespace {

// From this many rows on, packing the weights once costs little beside the
// product: it goes to our tile kernel on the pool rather than to OpenBLAS,
// whose fixed split stalls on any thread the machine preempts and whose
// threads take the cores from the pool's between calls.
constexpr std::size_t kPackedRows = 64;
// Weights up to this size are packed (each stream thread keeps the largest
// packing it has made): every layer of Whisper large, not a vocabulary's
// output projection, which goes to OpenBLAS.
constexpr std::size_t kPackedWeightBytes = 32 * 1024 * 1024;
// A task's share: rows by panels.
constexpr int kBlockRows = 48;
constexpr int kBlockPanels = 4;

// y [m, n] = x [m, k] W^T (+ bias), W [n, k], m >= kPackedRows.
void packedProduct(const float* x, int m, const float* w, int n, int k, const float* bias, float* y) {
  const TileKernels& tiles = tileKernels();
  const int panel = tiles.panel, panels = (n + panel - 1) / panel;
  const std::size_t panelSize = static_cast<std::size_t>(k) * panel;
  thread_local std::vector<float> packed;  // reused: products run on MLX's stream thread
  packed.resize(panelSize * panels);
  float* const out = packed.data();
  parallelFor(panels, [&](int p) {
    float* dst = out + p * panelSize;
    for (int j = 0; j < panel; ++j) {
      const int row = p * panel + j;
      if (row >= n) {
        for (int c = 0; c < k; ++c) dst[static_cast<std::size_t>(c) * panel + j] = 0.0f;
        continue;
      }
      const float* src = w + static_cast<std::size_t>(row) * k;
      for (int c = 0; c < k; ++c) dst[static_cast<std::size_t>(c) * panel + j] = src[c];
    }
  });
  const int rowBlocks = (m + kBlockRows - 1) / kBlockRows, panelBlocks = (panels + kBlockPanels - 1) / kBlockPanels;
  parallelFor(rowBlocks * panelBlocks, [&](int task) {
    const int r0 = task / panelBlocks * kBlockRows, p0 = task % panelBlocks * kBlockPanels;
    const int rows = std::min(kBlockRows, m - r0), c0 = p0 * panel;
    const int columns = std::min(n, (p0 + kBlockPanels) * panel) - c0;
    float* yBlock = y + static_cast<std::size_t>(r0) * n + c0;
    tiles.product(x + static_cast<std::size_t>(r0) * k, k, out + p0 * panelSize, rows, columns, k, yBlock, n);
    if (bias == nullptr) return;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) yBlock[static_cast<std::size_t>(r) * n + c] += bias[c0 + c];
  });
}

// y = x W^T (+ bias) on MLX's stream by one of the products above. A type
// per product, so that MLX never takes one for the other as equivalent.
template <class TW, void (*product)(const float*, int, const TW*, int, int, const float*, float*)>
class ProductMatmul : public CpuPrimitive {
 public:
  ProductMatmul(mx::Stream stream, const char* name) : CpuPrimitive(stream), name_(name) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    dispatchOnEncoder(stream(), inputs, out, [](const std::vector<mx::array>& in, mx::array& y) {
      std::vector<float> xs, bs;
      std::vector<TW> ws;
      const int n = in[1].shape(0), k = in[1].shape(1);
      const int m = k == 0 ? 0 : static_cast<int>(in[0].size() / k);
      product(rowMajor(in[0], xs), m, rowMajor(in[1], ws), n, k, in.size() > 2 ? rowMajor(in[2], bs) : nullptr,
              y.data<float>());
    });
  }

  const char* name() const override { return name_; }
  bool is_equivalent(const mx::Primitive&) const override { return true; }
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    mx::Shape shape = inputs[0].shape();
    shape.back() = inputs[1].shape(0);
    return {shape};
  }

  static mx::array apply(const mx::array& x, const mx::array& weight, const std::optional<mx::array>& bias,
                         const char* name) {
    mx::Shape shape = x.shape();
    shape.back() = weight.shape(0);
    std::vector<mx::array> inputs{x, weight};
    if (bias) inputs.push_back(*bias);
    return mx::array(std::move(shape), mx::float32,
                     std::make_shared<ProductMatmul>(mx::default_stream(mx::Device::cpu), name), std::move(inputs));
  }

 private:
  const char* name_;
};

}  // namespace

mx::array floatMatmul(const mx::array& x, const mx::array& weight, const std::optional<mx::array>& bias) {
  if (x.ndim() == 0 || weight.ndim() != 2 || x.shape(-1) != weight.shape(1))
    throw std::invalid_argument("matrix product: input and weight widths differ");
  if (bias && bias->shape() != mx::Shape{weight.shape(0)})
    throw std::invalid_argument("matrix product: the bias must have one value per output");
  const std::size_t k = static_cast<std::size_t>(weight.shape(1));
  const std::size_t rows = k == 0 ? 0 : x.size() / k;
  const bool floats = x.dtype() == mx::float32 && weight.dtype() == mx::float32 && (!bias || bias->dtype() == mx::float32);
  if (floats && rows >= kPackedRows && k > 0 && weight.nbytes() <= kPackedWeightBytes)
    return ProductMatmul<float, packedProduct>::apply(x, weight, bias, "MirelPackedMatmul");
  // Half weights read as stored, widened in the kernel: half the bytes of a
  // decoding step's widest product (a vocabulary's output projection).
  const bool halves = x.dtype() == mx::float32 && weight.dtype() == mx::float16 && (!bias || bias->dtype() == mx::float32);
  if (halves && rows <= static_cast<std::size_t>(kFewRows))
    return ProductMatmul<std::uint16_t, fewRowsProduct>::apply(x, weight, bias, "MirelFewRowsHalfMatmul");
  if (!floats || rows > static_cast<std::size_t>(kFewRows)) {
    if (bias && x.ndim() == 2) return mx::addmm(*bias, x, mx::transpose(weight));
    mx::array y = mx::matmul(x, mx::transpose(weight));
    return bias ? mx::add(y, *bias) : y;
  }
  return ProductMatmul<float, fewRowsProduct>::apply(x, weight, bias, "MirelFewRowsMatmul");
}

}  // namespace mirel::ml::cpu
