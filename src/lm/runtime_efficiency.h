#pragma once
// How close the local runtime comes to this machine's limits, for estimates
// of a request's time made before running it. Measured by bench/llm
// lm_runtime_bench (random 4-bit group-64 weights, 8 threads) on a shared
// 8-core AVX-512 machine under a load average of 16-40, the bounds measured
// in the same run; the busy machine makes both figures low rather than high.

namespace mirel::lm {

// Prompt tokens per second / (sgemm FLOP/s / 2 FLOP per matrix parameter),
// prompts in blocks of 512; sgemm's rate is the faster of OpenBLAS's own
// threads and one single-threaded call per core (as our products run it).
// Qwen2.5-3B shape: 0.52 (87.9 tokens/s against 937 GFLOP/s).
inline constexpr double kPrefillShareOfSgemm = 0.5;

// Decoded tokens per second / (read bandwidth / bytes read per token:
// weights and the KV cache), at 4,096 positions of history. Qwen2.5-1.5B
// shape: 0.28; other shapes lower, with a smaller share of the CPU.
inline constexpr double kDecodeShareOfBandwidth = 0.28;

}  // namespace mirel::lm
