#pragma once
// How close the local runtime comes to this machine's limits, for estimates
// of a request's time made before running it. Measured by bench/llm
// lm_runtime_bench (random 4-bit group-64 weights at the Qwen2.5-1.5B shape,
// 8 threads) on a shared 8-core AVX-512 machine under a load average of
// 25-35, the bounds measured in the same run.

namespace mirel::lm {

// Prompt tokens per second / (sgemm FLOP/s / 2 FLOP per matrix parameter),
// prompts in blocks of 512. Runs gave 0.63 to over 1 (the bound's own sgemm
// suffered more from the load than our products); the floor is kept.
inline constexpr double kPrefillShareOfSgemm = 0.6;

// Decoded tokens per second / (read bandwidth / bytes read per token:
// weights and the KV cache), at 4,096 positions of history.
inline constexpr double kDecodeShareOfBandwidth = 0.28;

}  // namespace mirel::lm
