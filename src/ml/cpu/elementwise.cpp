#include "ml/cpu/elementwise.h"

#include <cmath>

#include "mlx/ops.h"
#include "ml/cpu/dispatch.h"
#include "ml/cpu/products.h"
#include "ml/cpu/row_major.h"

namespace mirel::ml::cpu {

namespace mx = mlx::core;

namespace {

class Gelu : public CpuPrimitive {
 public:
  using CpuPrimitive::CpuPrimitive;

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    dispatchOnEncoder(stream(), inputs, out, [](const std::vector<mx::array>& in, mx::array& y) {
      std::vector<float> xs;
      gelu(rowMajor(in[0], xs), y.data<float>(), in[0].size());
    });
  }

  const char* name() const override { return "MirelGelu"; }
  bool is_equivalent(const mx::Primitive&) const override { return true; }
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override { return {inputs[0].shape()}; }
};

class SwiGlu : public CpuPrimitive {
 public:
  using CpuPrimitive::CpuPrimitive;

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    dispatchOnEncoder(stream(), inputs, out, [](const std::vector<mx::array>& in, mx::array& y) {
      std::vector<float> gs, us;
      swiglu(rowMajor(in[0], gs), rowMajor(in[1], us), y.data<float>(), in[0].size());
    });
  }

  const char* name() const override { return "MirelSwiGlu"; }
  bool is_equivalent(const mx::Primitive&) const override { return true; }
  std::vector<mx::Shape> output_shapes(const std::vector<mx::array>& inputs) override { return {inputs[0].shape()}; }
};

}  // namespace

mx::array swiglu(const mx::array& gate, const mx::array& up) {
  if (gate.dtype() != mx::float32 || up.dtype() != mx::float32 || gate.shape() != up.shape())
    return mx::multiply(mx::multiply(gate, mx::sigmoid(gate)), up);
  return mx::array(gate.shape(), mx::float32, std::make_shared<SwiGlu>(mx::default_stream(mx::Device::cpu)),
                   {gate, up});
}

mx::array gelu(const mx::array& x) {
  if (x.dtype() != mx::float32) {
    const mx::array half(0.5f, x.dtype());
    return mx::multiply(mx::multiply(half, x),
                        mx::add(mx::array(1.0f, x.dtype()), mx::erf(mx::multiply(x, mx::array(float(M_SQRT1_2), x.dtype())))));
  }
  return mx::array(x.shape(), mx::float32, std::make_shared<Gelu>(mx::default_stream(mx::Device::cpu)), {x});
}

}  // namespace mirel::ml::cpu
