// MLX matrix products on the CPU, by element type: which type to load
// weights in, and how the quantised product compares. The float32 product
// goes to whichever cblas_sgemm the program resolves (printed in the context).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <string>

#include "matmul_shapes.h"
#include "mlx/device.h"
#include "mlx/ops.h"
#include "mlx/random.h"
#include "mlx/transforms.h"
#ifndef MIREL_ML_BENCH_WHEEL_BLAS
#include "ml/runtime.h"
#endif

namespace mx = mlx::core;
using mirel::ml::bench::matmulShapes;
using mirel::ml::bench::setFlops;

namespace {

std::string sgemmProvider() {
#ifdef MIREL_ML_BENCH_WHEEL_BLAS
  // Without the kit (and the OpenBLAS it brings): the wheel as it ships.
  Dl_info info{};
  void* symbol = dlsym(RTLD_DEFAULT, "cblas_sgemm");
  return symbol && dladdr(symbol, &info) && info.dli_fname ? info.dli_fname : "unknown";
#else
  return mirel::ml::blasLibrary();
#endif
}

void mlxMatmul(benchmark::State& state, mx::Dtype dtype) {
  mx::set_default_device(mx::Device::cpu);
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
  mx::set_default_device(mx::Device::cpu);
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
  benchmark::AddCustomContext("cblas_sgemm from", sgemmProvider());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
