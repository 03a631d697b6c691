/*
 * Wraps the row softmax kernel as an MLX operation. softmax builds a lazy array around the
 * primitive, and evaluation later runs the kernel over the input flattened to rows of its last
 * axis. Inputs the kernel can't take go to MLX instead.
 */
#include "ml/cpu/softmax.h"

#include "mlx/ops.h"
#include "ml/cpu/dispatch.h"
#include "ml/cpu/products.h"
#include "ml/cpu/row_major.h"

namespace mirel::ml::cpu {

namespace mx = mlx::core;

namespace {

class Softmax : public CpuPrimitive {
 public:
  using CpuPrimitive::CpuPrimitive;

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    dispatchOnEncoder(stream(), inputs, out, [](const std::vector<mx::array>& in, mx::array& y) {
      std::vector<float> xs;
      const std::size_t cols = in[0].shape(-1);
      // An empty last axis would divide by zero, so it counts as no rows.
      softmaxRows(rowMajor(in[0], xs), y.data<float>(), cols == 0 ? 0 : in[0].size() / cols, cols);
    });
  }

  const char* name() const override { return "MirelSoftmax"; }
  // The primitive has no settings, so two of them differ just by their inputs.
  bool is_equivalent(const mx::Primitive&) const override { return true; }
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override { return {inputs[0].shape()}; }
};

}  // namespace

mx::array softmax(const mx::array& x) {
  if (x.dtype() != mx::float32 || x.ndim() == 0) return mx::softmax(x, -1, /*precise=*/true);
  return mx::array(x.shape(), mx::float32, std::make_shared<Softmax>(mx::default_stream(mx::Device::cpu)), {x});
}

}  // namespace mirel::ml::cpu
