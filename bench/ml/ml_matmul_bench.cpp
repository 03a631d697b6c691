// MLX matrix products on the CPU, by element type: which type to load
// weights in, and how the quantised product compares. The float32 product
// goes to whichever cblas_sgemm the program resolves (printed in the context).
#include <benchmark/benchmark.h>

#include "matmul_shapes.h"
#include "mlx/ops.h"
#include "mlx/random.h"
#include "mlx/transforms.h"
#include "ml/runtime.h"

namespace mx = mlx::core;
using mirel::ml::bench::matmulShapes;
using mirel::ml::bench::setFlops;

namespace {

void mlxMatmul(benchmark::State& state, mx::Dtype dtype) {
  mirel::ml::useCpuDevice();
  int m = state.range(0), k = state.range(1), n = state.range(2);
  mx::array x = mx::astype(mx::random::normal({m, k}), dtype);
  mx::array w = mx::astype(mx::random::normal({n, k}), dtype);
  mx::eval(x, w);
  for (auto _ : state) {
    mx::array y = mx::matmul(x, mx::transpose(w));
    mx::eval(y);
  }
  setFlops(state);
}

void mlxQuantizedMatmul(benchmark::State& state, int bits) {
  mirel::ml::useCpuDevice();
  int m = state.range(0), k = state.range(1), n = state.range(2);
  mx::array x = mx::random::normal({m, k});
  auto q = mx::quantize(mx::random::normal({n, k}), 64, bits);
  mx::eval(x, q[0], q[1], q[2]);
  for (auto _ : state) {
    mx::array y = mx::quantized_matmul(x, q[0], q[1], q[2], true, 64, bits);
    mx::eval(y);
  }
  setFlops(state);
}

}  // namespace

BENCHMARK_CAPTURE(mlxMatmul, float32, mx::float32)->Apply(matmulShapes);
BENCHMARK_CAPTURE(mlxMatmul, float16, mx::float16)->Apply(matmulShapes);
BENCHMARK_CAPTURE(mlxMatmul, bfloat16, mx::bfloat16)->Apply(matmulShapes);
BENCHMARK_CAPTURE(mlxQuantizedMatmul, q4, 4)->Apply(matmulShapes);
BENCHMARK_CAPTURE(mlxQuantizedMatmul, q8, 8)->Apply(matmulShapes);

int main(int argc, char** argv) {
  benchmark::AddCustomContext("cblas_sgemm from", mirel::ml::blasLibrary());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
