#pragma once
// Products of a base-sized Whisper (width 512, 51,865 tokens, 1,500 encoder
// frames): activations [m, k] times a weight [n, k] transposed.
#include <benchmark/benchmark.h>

namespace mirel::ml::bench {

inline void matmulShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"m", "k", "n"});
  b->Args({1500, 512, 512});     // encoder attention projection
  b->Args({1500, 512, 2048});    // encoder MLP up
  b->Args({1500, 2048, 512});    // encoder MLP down
  b->Args({1, 512, 2048});       // decoder step MLP up
  b->Args({1, 512, 51865});      // decoder step logits
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

inline void setFlops(benchmark::State& state) {
  double flops = 2.0 * state.range(0) * state.range(1) * state.range(2);
  // A rate over wall time (UseRealTime), since both libraries use threads.
  state.counters["GFLOPS"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace mirel::ml::bench
