// OpenBLAS sgemm called directly at the shapes of ml_matmul_bench: the
// ceiling for MLX's float32 products on this CPU.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <random>
#include <string>
#include <vector>

#include "matmul_shapes.h"

using mirel::ml::bench::matmulShapes;
using mirel::ml::bench::setFlops;

namespace {

// Fills both inputs once, outside the timed loop, so only the multiplication is measured. The
// fixed seed gives each run the same matrices.
void openblasSgemm(benchmark::State& state) {
  int m = state.range(0), k = state.range(1), n = state.range(2);
  std::mt19937 gen(1);
  std::normal_distribution<float> dist;
  std::vector<float> x(std::size_t(m) * k), w(std::size_t(n) * k), y(std::size_t(m) * n);
  for (auto& v : x) v = dist(gen);
  for (auto& v : w) v = dist(gen);
  for (auto _ : state) {
    // Computes y = x * transpose(w): x is m by k, w is stored n by k and y is m by n. Rows are
    // contiguous, so the leading dimensions are the stored column counts k, k and n. Beta 0
    // overwrites y, so iterations don't accumulate.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, x.data(), k, w.data(), k, 0.0f, y.data(), n);
    benchmark::DoNotOptimize(y.data());
  }
  setFlops(state);
}

}  // namespace

BENCHMARK(openblasSgemm)->Apply(matmulShapes);

int main(int argc, char** argv) {
  benchmark::AddCustomContext("openblas threads", std::to_string(openblas_get_num_threads()));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
