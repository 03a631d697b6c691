#include "ml/cpu/attention.h"

#include <stdexcept>
#include <string>

#include "mlx/ops.h"
#include "ml/cpu/dispatch.h"
#include "ml/cpu/products.h"
#include "ml/cpu/row_major.h"

namespace mirel::ml::cpu {

namespace mx = mlx::core;

namespace {

struct View {
  const float* data;
  std::ptrdiff_t batch, head, row;
};

// A [B, H, rows, cols] array whose rows are dense (heads split off a wider
// projection, a cache buffer's first positions) is read in place; anything
// else is gathered first.
View view(const mx::array& a, std::vector<float>& scratch) {
  const auto& st = a.strides();
  if (a.shape(3) == 1 || st[3] == 1)
    return {a.data<float>(), static_cast<std::ptrdiff_t>(st[0]), static_cast<std::ptrdiff_t>(st[1]),
            static_cast<std::ptrdiff_t>(st[2])};
  const float* p = rowMajor(a, scratch);
  const std::ptrdiff_t rowSize = a.shape(3), head = rowSize * a.shape(2);
  return {p, head * a.shape(1), head, rowSize};
}

class Attention : public CpuPrimitive {
 public:
  Attention(mx::Stream stream, int heads, float scale, bool keysTransposed, AttentionMask mask)
      : CpuPrimitive(stream), heads_(heads), scale_(scale), keysTransposed_(keysTransposed), mask_(mask) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    dispatchOnEncoder(stream(), inputs, out, [heads = heads_, scale = scale_, transposed = keysTransposed_,
                                              mask = mask_](const std::vector<mx::array>& in, mx::array& y) {
      std::vector<float> qs, ks, vs;
      const mx::array &q = in[0], &k = in[1], &v = in[2];
      const View keys = view(k, ks), values = view(v, vs);
      AttentionJob job{};
      job.queries = rowMajor(q, qs);
      job.keys = keys.data;
      job.values = values.data;
      job.keyBatchStride = keys.batch;
      job.keyHeadStride = keys.head;
      job.keyRowStride = keys.row;
      job.valueBatchStride = values.batch;
      job.valueHeadStride = values.head;
      job.valueRowStride = values.row;
      job.keysTransposed = transposed;
      job.batch = q.shape(0);
      job.queryCount = q.shape(1);
      job.heads = heads;
      job.kvHeads = k.shape(1);
      job.length = v.shape(2);
      job.dims = v.shape(3);
      job.scale = scale;
      job.causal = mask.causal;
      job.window = mask.window;
      job.out = y.data<float>();
      attend(job);
    });
  }

  const char* name() const override { return "MirelAttention"; }
  bool is_equivalent(const mx::Primitive& other) const override {
    const auto& o = static_cast<const Attention&>(other);
    return heads_ == o.heads_ && scale_ == o.scale_ && keysTransposed_ == o.keysTransposed_ &&
           mask_.causal == o.mask_.causal && mask_.window == o.mask_.window;
  }
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override { return {inputs[0].shape()}; }

 private:
  int heads_;
  float scale_;
  bool keysTransposed_;
  AttentionMask mask_;
};

std::string shapeText(const mx::Shape& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

}  // namespace

mx::array attention(const mx::array& queries, const mx::array& keys, const mx::array& values, int heads, float scale,
                    bool keysTransposed, AttentionMask mask) {
  const auto fail = [&](const std::string& why) {
    throw std::invalid_argument("attention (queries " + shapeText(queries.shape()) + ", keys " +
                                shapeText(keys.shape()) + ", values " + shapeText(values.shape()) + ", " +
                                std::to_string(heads) + " heads): " + why);
  };
  if (queries.ndim() != 3 || keys.ndim() != 4 || values.ndim() != 4) fail("expected 3-d queries, 4-d keys and values");
  const int batch = queries.shape(0), kvHeads = values.shape(1), length = values.shape(2), dims = values.shape(3);
  if (heads <= 0 || kvHeads <= 0 || heads % kvHeads != 0) fail("heads must be a positive multiple of the key/value heads");
  if (static_cast<long long>(heads) * dims != queries.shape(2)) fail("queries are not heads x value width wide");
  const mx::Shape keyShape = keysTransposed ? mx::Shape{batch, kvHeads, dims, length} : mx::Shape{batch, kvHeads, length, dims};
  if (keys.shape() != keyShape) fail("keys must be " + shapeText(keyShape));
  if (values.shape(0) != batch) fail("batch sizes differ");
  if (mask.window < 0) fail("negative window");
  const mx::Dtype type = queries.dtype();
  const auto f32 = [](const mx::array& a) { return a.dtype() == mx::float32 ? a : mx::astype(a, mx::float32); };
  mx::array out(queries.shape(), mx::float32,
                std::make_shared<Attention>(mx::default_stream(mx::Device::cpu), heads, scale, keysTransposed, mask),
                {f32(queries), f32(keys), f32(values)});
  return type == mx::float32 ? out : mx::astype(out, type);
}

}  // namespace mirel::ml::cpu
