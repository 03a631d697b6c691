#include "ml/cpu/float_matmul.h"

#include <stdexcept>

#include "mlx/ops.h"
#include "ml/cpu/dispatch.h"
#include "ml/cpu/products.h"
#include "ml/cpu/row_major.h"

namespace mirel::ml::cpu {

namespace mx = mlx::core;

namespace {

class FewRowsMatmul : public CpuPrimitive {
 public:
  using CpuPrimitive::CpuPrimitive;

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    dispatchOnEncoder(stream(), inputs, out, [](const std::vector<mx::array>& in, mx::array& y) {
      std::vector<float> xs, ws, bs;
      const int n = in[1].shape(0), k = in[1].shape(1);
      const int m = k == 0 ? 0 : static_cast<int>(in[0].size() / k);
      fewRowsProduct(rowMajor(in[0], xs), m, rowMajor(in[1], ws), n, k, in.size() > 2 ? rowMajor(in[2], bs) : nullptr,
                     y.data<float>());
    });
  }

  const char* name() const override { return "MirelFewRowsMatmul"; }
  bool is_equivalent(const mx::Primitive&) const override { return true; }
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override {
    mx::Shape shape = inputs[0].shape();
    shape.back() = inputs[1].shape(0);
    return {shape};
  }
};

}  // namespace

mx::array floatMatmul(const mx::array& x, const mx::array& weight, const std::optional<mx::array>& bias) {
  if (x.ndim() == 0 || weight.ndim() != 2 || x.shape(-1) != weight.shape(1))
    throw std::invalid_argument("matrix product: input and weight widths differ");
  if (bias && bias->shape() != mx::Shape{weight.shape(0)})
    throw std::invalid_argument("matrix product: the bias must have one value per output");
  const std::size_t k = static_cast<std::size_t>(weight.shape(1));
  const std::size_t rows = k == 0 ? 0 : x.size() / k;
  if (x.dtype() != mx::float32 || weight.dtype() != mx::float32 || (bias && bias->dtype() != mx::float32) ||
      rows > static_cast<std::size_t>(kFewRows)) {
    if (bias && x.ndim() == 2) return mx::addmm(*bias, x, mx::transpose(weight));
    mx::array y = mx::matmul(x, mx::transpose(weight));
    return bias ? mx::add(y, *bias) : y;
  }
  mx::Shape shape = x.shape();
  shape.back() = weight.shape(0);
  std::vector<mx::array> inputs{x, weight};
  if (bias) inputs.push_back(*bias);
  return mx::array(std::move(shape), mx::float32,
                   std::make_shared<FewRowsMatmul>(mx::default_stream(mx::Device::cpu)), std::move(inputs));
}

}  // namespace mirel::ml::cpu
