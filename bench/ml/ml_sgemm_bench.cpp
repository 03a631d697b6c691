// OpenBLAS sgemm at the shapes of ml_matmul_bench, and MLX's float32 product
// in a program that links OpenBLAS: its cblas_sgemm is found before the one of
// the wheel's bundled BLAS, so MLX runs on OpenBLAS here.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <dlfcn.h>

#include <random>
#include <string>
#include <vector>

#include "matmul_shapes.h"
#include "mlx/ops.h"
#include "mlx/random.h"
#include "mlx/transforms.h"
#include "ml/runtime.h"

namespace mx = mlx::core;
using mirel::ml::bench::matmulShapes;
using mirel::ml::bench::setFlops;

namespace {

void openblasSgemm(benchmark::State& state) {
  int m = state.range(0), k = state.range(1), n = state.range(2);
  std::mt19937 gen(1);
  std::normal_distribution<float> dist;
  std::vector<float> x(std::size_t(m) * k), w(std::size_t(n) * k), y(std::size_t(m) * n);
  for (auto& v : x) v = dist(gen);
  for (auto& v : w) v = dist(gen);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, x.data(), k, w.data(), k, 0.0f, y.data(), n);
    benchmark::DoNotOptimize(y.data());
  }
  setFlops(state);
}

void mlxMatmulOnOpenblas(benchmark::State& state) {
  mirel::ml::useCpuDevice();
  int m = state.range(0), k = state.range(1), n = state.range(2);
  mx::array x = mx::random::normal({m, k}), w = mx::random::normal({n, k});
  mx::eval(x, w);
  for (auto _ : state) {
    mx::array y = mx::matmul(x, mx::transpose(w));
    mx::eval(y);
  }
  setFlops(state);
}

std::string sgemmProvider() {
  Dl_info info{};
  void* symbol = dlsym(RTLD_DEFAULT, "cblas_sgemm");
  return symbol && dladdr(symbol, &info) && info.dli_fname ? info.dli_fname : "unknown";
}

}  // namespace

BENCHMARK(openblasSgemm)->Apply(matmulShapes);
BENCHMARK(mlxMatmulOnOpenblas)->Apply(matmulShapes);

int main(int argc, char** argv) {
  benchmark::AddCustomContext("cblas_sgemm from", sgemmProvider());
  benchmark::AddCustomContext("openblas threads", std::to_string(openblas_get_num_threads()));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
