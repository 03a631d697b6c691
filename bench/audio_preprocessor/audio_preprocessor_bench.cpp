// The preprocessor on the recording path: 16 kHz blocks of 1,600 samples
// through high-pass, noise suppression and gain control. The counter
// cpu_per_audio_s is CPU seconds per second of audio (0.01 = 1% of a core);
// the single-stage runs show each stage's share. Construction includes
// planning both transforms.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "audio/audio_preprocessor.h"
#include "base/logging.h"

namespace {

using mirel::audio::AudioPreprocessor;

constexpr std::size_t kBlock = 1600;
constexpr std::size_t kBlocks = 100;  // 10 s of audio per iteration
constexpr double kAudioSeconds = kBlock * kBlocks / 16000.0;

// Speech-like level over room noise, so the estimate is learned and used.
std::vector<std::vector<float>> makeBlocks() {
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0, 0.003f);
  std::vector<std::vector<float>> blocks(kBlocks, std::vector<float>(kBlock));
  std::size_t n = 0;
  for (auto& b : blocks) {
    for (float& v : b) {
      const double t = static_cast<double>(n++) / 16000.0;
      v = noise(rng) + (t > 1 ? 0.1f * static_cast<float>(std::sin(2 * std::numbers::pi * 220 * t)) : 0.0f);
    }
  }
  return blocks;
}

enum Stage { kAll, kHighPass, kNoise, kGain };

void runStages(benchmark::State& state, Stage stage) {
  mirel::base::setStderrLogLevel(mirel::base::LogLevel::error);
  const auto blocks = makeBlocks();
  AudioPreprocessor pre;
  for (auto _ : state) {
    for (const auto& b : blocks) {
      std::vector<float> out;
      switch (stage) {
        case kAll: out = pre.applyAGC(pre.applyNoiseSuppression(pre.applyHighPassFilter(b))); break;
        case kHighPass: out = pre.applyHighPassFilter(b); break;
        case kNoise: out = pre.applyNoiseSuppression(b); break;
        case kGain: out = pre.applyAGC(b); break;
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.counters["cpu_per_audio_s"] = benchmark::Counter(
      kAudioSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_AllThreeStages(benchmark::State& state) { runStages(state, kAll); }
void BM_HighPassOnly(benchmark::State& state) { runStages(state, kHighPass); }
void BM_NoiseSuppressionOnly(benchmark::State& state) { runStages(state, kNoise); }
void BM_GainControlOnly(benchmark::State& state) { runStages(state, kGain); }

void BM_Construction(benchmark::State& state) {
  mirel::base::setStderrLogLevel(mirel::base::LogLevel::error);
  for (auto _ : state) {
    AudioPreprocessor pre;
    benchmark::DoNotOptimize(&pre);
  }
}

}  // namespace

BENCHMARK(BM_AllThreeStages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HighPassOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoiseSuppressionOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GainControlOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Construction)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
