// The trimmer's strip: the bars of a 10 s sample (160,000 samples) on a
// 516-pt waveform, and one handle drag update as the view redraws it (the
// new span, the bars again and the three time labels). Target: each under
// 1 ms.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "ui/settings/trimmer_waveform_shape.h"

namespace {

using namespace mirel::ui::settings;

std::vector<float> tenSeconds() {
  std::vector<float> s(160000);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.5f * std::sin(0.17f * static_cast<float>(i));
  return s;
}

void BM_WaveformBars(benchmark::State& state) {
  const auto samples = tenSeconds();
  for (auto _ : state) {
    auto bars = TrimmerWaveformShape{samples, samples.size()}.bars(516, 120);
    benchmark::DoNotOptimize(bars.data());
  }
}
BENCHMARK(BM_WaveformBars)->Unit(benchmark::kMicrosecond);

void BM_DragUpdate(benchmark::State& state) {
  const auto samples = tenSeconds();
  const double total = samples.size() / 16000.0;
  TrimSpan span;
  double x = 12;
  for (auto _ : state) {
    x = x > 400 ? 12 : x + 3;
    span = handleDrag(span, TrimHandle::start, x, 516, total);
    auto bars = TrimmerWaveformShape{samples, samples.size()}.bars(516, 120);
    auto a = formatTime(span.start * total);
    auto b = formatTime(span.end * total);
    auto c = formatTime((span.end - span.start) * total);
    benchmark::DoNotOptimize(bars.data());
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
    benchmark::DoNotOptimize(c.data());
  }
}
BENCHMARK(BM_DragUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
