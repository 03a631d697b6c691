#pragma once
// What share of this machine's bounds the runtime reaches, as measured by
// bench/llm's lm_runtime_bench at 8 threads: prefill against the sgemm
// rate, decode against the memory read bandwidth. Estimates of how long a
// request takes on a machine are made from these.
namespace mirel::lm {

inline constexpr double kPrefillShareOfSgemm = 0.23;
inline constexpr double kDecodeShareOfBandwidth = 0.48;

}  // namespace mirel::lm
