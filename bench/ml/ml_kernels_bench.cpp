// Our CPU kernels (src/ml/cpu) against their bounds, measured in the same run:
//   quantisedFewRows   decode-sized products: weight bytes read per second
//                      from memory (copies beyond the cache, in turn)
//                      against the read-bandwidth probe at the same threads,
//                      taken just before and after (counter boundFraction;
//                      target 0.8 with all cores); int8 1: inputs rounded to
//                      eight bits (the integer kernel, where the CPU has it)
//   quantisedManyRows  prefill-sized products: GFLOPS against OpenBLAS sgemm
//                      on the dequantised matrix (sgemmDequantised)
//   floatFewRows       a decoder step's float products: ours, MLX's product
//                      (OpenBLAS sgemm) and OpenBLAS sgemv for one row;
//                      boundFraction as above (weights resident in the cache
//                      can pass 1)
//   norms              layer and RMS norms of a step's rows, ours against
//                      MLX's fast forms; boundFraction: bytes in and out
//                      against the read bandwidth
//   mlxQuantized       MLX's own quantised product, for scale
// Arguments: threads is the kernel pool's (and OpenBLAS's) thread count.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ml/cpu/elementwise.h"
#include "ml/cpu/float_matmul.h"
#include "ml/cpu/isa.h"
#include "ml/cpu/kernel_pool.h"
#include "ml/cpu/quantized_matmul.h"
#include "ml/runtime.h"
#include "mlx/fast.h"
#include "mlx/ops.h"
#include "mlx/random.h"
#include "mlx/transforms.h"
#include "read_bandwidth.h"

namespace mx = mlx::core;
namespace cpu = mirel::ml::cpu;

namespace {

double bound(int threads) {
  static std::map<int, double> measured;
  auto it = measured.find(threads);
  if (it == measured.end()) it = measured.emplace(threads, mirel::bench::readBandwidth(threads)).first;
  return it->second;
}

int threadsArg(const benchmark::State& state, int index) {
  const int t = static_cast<int>(state.range(index));
  return t == 0 ? cpu::physicalCores() : t;
}

struct Quantised {
  mx::array packed, scales, biases;
};

Quantised quantised(int n, int k, int bits) {
  auto q = mx::quantize(mx::random::normal({n, k}), 64, bits);
  mx::eval(q);
  return {q[0], q[1], q[2]};
}

// Times our quantised product of m random rows by w.
void timeQuantised(benchmark::State& state, const Quantised& w, int m, int k, int bits) {
  mx::array x = mx::random::normal({m, k});
  mx::eval(x);
  for (auto _ : state) {
    mx::array y = cpu::quantizedMatmul(x, w.packed, w.scales, w.biases, 64, bits);
    mx::eval(y);
  }
}

void setFlops(benchmark::State& state, double m, double k, double n) {
  state.counters["GFLOPS"] =
      benchmark::Counter(2.0 * m * k * n * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// bits, k, n, m, threads (0: all), int8
void quantisedFewRows(benchmark::State& state) {
  mirel::ml::useCpuDevice();
  const int bits = state.range(0), k = state.range(1), n = state.range(2), m = state.range(3);
  const int threads = threadsArg(state, 4);
  const auto rounding = state.range(5) == 1 ? cpu::InputRounding::int8 : cpu::InputRounding::exact;
  const Quantised w = quantised(n, k, bits);
  const double bytes = static_cast<double>(w.packed.nbytes() + w.scales.nbytes() + w.biases.nbytes());
  // A model's weights come from memory, not from the cache: the product runs
  // over copies that together far exceed the last-level cache, in turn.
  const long lastLevel = sysconf(_SC_LEVEL3_CACHE_SIZE);
  const double beyondCache = std::max(256e6, 2.0 * static_cast<double>(std::max(0L, lastLevel)));
  std::vector<Quantised> copies{w};
  while (static_cast<double>(copies.size()) * bytes < beyondCache) {
    copies.push_back({mx::copy(w.packed), mx::copy(w.scales), mx::copy(w.biases)});
    mx::eval(copies.back().packed, copies.back().scales, copies.back().biases);
  }
  mx::array x = mx::random::normal({m, k});
  mx::eval(x);
  // Other work on the machine moves the bandwidth from one second to the
  // next: the bound is probed just before and just after the product, and
  // the higher figure counts.
  const double before = mirel::bench::readBandwidth(threads);
  cpu::setKernelThreads(threads);
  std::size_t next = 0;
  for (auto _ : state) {
    const Quantised& c = copies[next++ % copies.size()];
    mx::array y = cpu::quantizedMatmul(x, c.packed, c.scales, c.biases, 64, bits, std::nullopt, rounding);
    mx::eval(y);
  }
  const double bytesPerSecondBound = std::max(before, mirel::bench::readBandwidth(threads));
  cpu::setKernelThreads(threads);
  state.counters["weightGBps"] = benchmark::Counter(bytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["boundGBps"] = bytesPerSecondBound * 1e-9;
  state.counters["boundFraction"] =
      benchmark::Counter(bytes / bytesPerSecondBound, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(cpu::isaName(cpu::activeIsa()) + (rounding == cpu::InputRounding::int8 ? " int8" : ""));
}

// bits, m, threads (0: all); k = n = 3072
void quantisedManyRows(benchmark::State& state) {
  mirel::ml::useCpuDevice();
  const int bits = state.range(0), m = state.range(1), k = 3072, n = 3072;
  cpu::setKernelThreads(threadsArg(state, 2));
  timeQuantised(state, quantised(n, k, bits), m, k, bits);
  setFlops(state, m, k, n);
}

// bits, m, threads: OpenBLAS on the same weights dequantised beforehand.
void sgemmDequantised(benchmark::State& state) {
  mirel::ml::useCpuDevice();
  const int bits = state.range(0), m = state.range(1), k = 3072, n = 3072;
  cpu::setKernelThreads(threadsArg(state, 2));
  Quantised q = quantised(n, k, bits);
  mx::array w = mx::dequantize(q.packed, q.scales, q.biases, 64, bits);
  mx::array x = mx::random::normal({m, k});
  mx::eval(w, x);
  std::vector<float> y(static_cast<std::size_t>(m) * n);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, x.data<float>(), k, w.data<float>(), k, 0.0f,
                y.data(), n);
    benchmark::DoNotOptimize(y.data());
  }
  setFlops(state, m, k, n);
}

void setBoundFraction(benchmark::State& state, double bytes, int threads) {
  const double bytesPerSecondBound = bound(threads);
  cpu::setKernelThreads(threads);
  state.counters["boundGBps"] = bytesPerSecondBound * 1e-9;
  state.counters["boundFraction"] =
      benchmark::Counter(bytes / bytesPerSecondBound, benchmark::Counter::kIsIterationInvariantRate);
}

// m, k, n, threads, path: ours (1), MLX's product on OpenBLAS sgemm (0),
// OpenBLAS sgemv row by row (2)
void floatFewRows(benchmark::State& state) {
  mirel::ml::useCpuDevice();
  const int m = state.range(0), k = state.range(1), n = state.range(2);
  const int threads = threadsArg(state, 3);
  const int path = static_cast<int>(state.range(4));
  setBoundFraction(state, 4.0 * n * k, threads);
  mx::array w = mx::random::normal({n, k});
  mx::array x = mx::random::normal({m, k});
  mx::eval(w, x);
  std::vector<float> y(static_cast<std::size_t>(m) * n);
  for (auto _ : state) {
    if (path == 2) {
      for (int r = 0; r < m; ++r)
        cblas_sgemv(CblasRowMajor, CblasNoTrans, n, k, 1.0f, w.data<float>(), k, x.data<float>() + r * k, 1, 0.0f,
                    y.data() + static_cast<std::size_t>(r) * n, 1);
      benchmark::DoNotOptimize(y.data());
      continue;
    }
    mx::array out = path == 1 ? cpu::floatMatmul(x, w) : mx::matmul(x, mx::transpose(w));
    mx::eval(out);
  }
  setFlops(state, m, k, n);
  state.SetLabel(path == 1 ? "ours" : path == 0 ? "openblas sgemm" : "openblas sgemv");
}

// rms (1) or layer (0), rows, width, threads, ours (1) or MLX's fast form (0)
void norms(benchmark::State& state) {
  mirel::ml::useCpuDevice();
  const bool rms = state.range(0) == 1, ours = state.range(4) == 1;
  const int rows = state.range(1), width = state.range(2);
  setBoundFraction(state, 4.0 * (2.0 * rows * width + 2.0 * width), threadsArg(state, 3));
  mx::array x = mx::random::normal({rows, width});
  mx::array w = mx::random::normal({width});
  mx::array b = mx::random::normal({width});
  mx::eval(x, w, b);
  for (auto _ : state) {
    mx::array y = rms ? (ours ? cpu::rmsNorm(x, w, 1e-5f) : mx::fast::rms_norm(x, w, 1e-5f))
                      : (ours ? cpu::layerNorm(x, w, b, 1e-5f) : mx::fast::layer_norm(x, w, b, 1e-5f));
    mx::eval(y);
  }
  state.SetLabel(std::string(rms ? "rms " : "layer ") + (ours ? "ours" : "mlx"));
}

// bits, m: MLX's own CPU quantised product, k = n = 3072.
void mlxQuantized(benchmark::State& state) {
  mirel::ml::useCpuDevice();
  const int bits = state.range(0), m = state.range(1), k = 3072, n = 3072;
  Quantised w = quantised(n, k, bits);
  mx::array x = mx::random::normal({m, k});
  mx::eval(x);
  for (auto _ : state) {
    mx::array y = mx::quantized_matmul(x, w.packed, w.scales, w.biases, true, 64, bits);
    mx::eval(y);
  }
  setFlops(state, m, k, n);
}

void fewRowsShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bits", "k", "n", "m", "threads", "int8"});
  for (int bits : {4, 6, 8}) {
    for (int threads : {1, 4}) {
      b->Args({bits, 3072, 8192, 1, threads, 0});  // Voxtral decoder MLP up
      b->Args({bits, 8192, 3072, 1, threads, 0});  // and down
      b->Args({bits, 1536, 8960, 1, threads, 0});  // 1.5 B chat model MLP up
    }
    b->Args({bits, 3072, 8192, 8, 1, 0});  // one core's unpacking for eight rows
    // One core on Voxtral's encoder MLP: a step's four rows against one,
    // and the four rounded to eight bits (as the encoder takes them).
    b->Args({bits, 1280, 5120, 1, 1, 0});
    b->Args({bits, 1280, 5120, 4, 1, 0});
    b->Args({bits, 1280, 5120, 4, 1, 1});
    b->Args({bits, 5120, 1280, 4, 1, 1});
    // Narrow inputs, where the integer path's cost per weight row weighs most.
    for (int k : {64, 128, 256, 512})
      for (int int8 : {0, 1}) b->Args({bits, k, 16384, 4, 1, int8});
    for (int m = 1; m <= 8; ++m) {
      b->Args({bits, 3072, 8192, m, 0, 0});
      b->Args({bits, 8192, 3072, m, 0, 0});
      b->Args({bits, 1536, 8960, m, 0, 0});
      b->Args({bits, 2048, 8192, m, 0, 0});  // 1 B chat model MLP up
      b->Args({bits, 1280, 5120, m, 0, 0});  // Voxtral's encoder MLP (four rows a step), Whisper large's MLP
      b->Args({bits, 1280, 5120, m, 0, 1});
      b->Args({bits, 512, 2048, m, 0, 0});   // Whisper base's MLP
    }
  }
  b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

void manyRowsShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bits", "m", "threads"});
  for (int bits : {4, 8})
    for (int m : {64, 512}) b->Args({bits, m, 0});
  b->Args({4, 512, 1});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void floatShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"m", "k", "n", "threads", "path"});
  for (int path : {1, 0, 2})
    for (int threads : {1, 4, 0}) {
      b->Args({1, 384, 1536, threads, path});   // Whisper tiny decoder MLP up
      b->Args({1, 512, 2048, threads, path});   // Whisper base decoder MLP up
      b->Args({1, 512, 51865, threads, path});  // logits
      b->Args({4, 512, 512, threads, path});    // a few rows, attention projection
    }
  b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

void normShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rms", "rows", "width", "threads", "ours"});
  for (int ours : {1, 0})
    for (int threads : {1, 4, 0}) {
      b->Args({0, 1, 384, threads, ours});     // Whisper tiny decoder step
      b->Args({0, 1, 512, threads, ours});     // Whisper base decoder step
      b->Args({0, 1500, 384, threads, ours});  // Whisper tiny encoder window
      b->Args({1, 4, 1280, threads, ours});    // Voxtral encoder step
      b->Args({1, 1, 3072, threads, ours});    // Voxtral decoder step
      b->Args({1, 1, 2048, threads, ours});    // 1 B chat model step
    }
  b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

}  // namespace

BENCHMARK(quantisedFewRows)->Apply(fewRowsShapes);
BENCHMARK(quantisedManyRows)->Apply(manyRowsShapes);
BENCHMARK(sgemmDequantised)->Apply(manyRowsShapes);
BENCHMARK(floatFewRows)->Apply(floatShapes);
BENCHMARK(norms)->Apply(normShapes);
BENCHMARK(mlxQuantized)->ArgNames({"bits", "m"})->Args({4, 1})->Args({4, 64})->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("kernel isa", cpu::isaName(cpu::activeIsa()));
  benchmark::AddCustomContext("physical cores", std::to_string(cpu::physicalCores()));
  for (int threads : {1, 2, 4, cpu::physicalCores()})
    benchmark::AddCustomContext("read GB/s at " + std::to_string(threads) + " threads",
                                std::to_string(bound(threads) * 1e-9));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
