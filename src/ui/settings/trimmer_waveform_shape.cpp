/*
 * Holds the trimmer's arithmetic apart from any drawing: bars from samples, handle drags and taps
 * turned into fractions of the width, and times turned into text. The functions keep no state; a
 * drag takes the current span and returns the new one.
 */
#include "ui/settings/trimmer_waveform_shape.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace mirel::ui::settings {

namespace {

// min(f, 1), then 0 unless f >= 0: NaN counts as 0.
double clampFraction(double f) {
  f = std::min(f, 1.0);
  return f >= 0 ? f : 0.0;
}

}  // namespace

std::vector<TrimBar> TrimmerWaveformShape::bars(double width, double height) const {
  std::vector<TrimBar> out;
  const std::size_t n = std::min(samples.size(), totalSamples == 0 ? samples.size() : totalSamples);
  if (n == 0 || !(width > 0) || !std::isfinite(width)) return out;
  // One bar per two units of width, and at least one. Width 200 with 1000 samples gives 100 bars
  // of 10 samples, each 1.5 wide.
  const std::size_t barCount = std::max<std::size_t>(1, static_cast<std::size_t>(width / 2));
  const std::size_t samplesPerBar = barCount <= n ? n / barCount : 1;
  const double barWidth = std::max(width / static_cast<double>(barCount) - 0.5, 1.0);
  out.reserve(std::min(barCount, n));
  for (std::size_t i = 0; i < barCount; ++i) {
    const std::size_t first = i * samplesPerBar;
    const std::size_t last = std::min(first + samplesPerBar, n);
    // With fewer samples than bars each sample gets its own bar, and the bars beyond the last
    // sample are left out.
    if (first >= last) continue;
    float peak = 0;
    for (std::size_t k = first; k < last; ++k) peak = std::max(peak, std::fabs(samples[k]));
    // Half the bar's height, at least 1 so that silence still shows. Height 40 and peak 0.5 give
    // 9.5, a bar 19 high centred on the middle.
    const double half = std::max(height / 2 * static_cast<double>(peak) * 0.95, 1.0);
    out.push_back({width * static_cast<double>(i) / static_cast<double>(barCount), height / 2 - half, barWidth, 2 * half});
  }
  return out;
}

TrimSpan handleDrag(TrimSpan span, TrimHandle handle, double x, double w, double totalSeconds) {
  if (!(w > 0)) return span;
  const double f = clampFraction((x - kTrimHandleWidth) / w);
  // The minimum duration as a fraction of the sample; totals under one second count as one second.
  const double gap = kTrimMinDuration / std::max(totalSeconds, 1.0);
  if (handle == TrimHandle::start) {
    // The handle stops one gap short of the other: with end 0.5 and gap 0.1, a drag to 0.45 gives
    // 0.4. The limit at 0 is applied last and wins over the gap.
    span.start = std::max(0.0, std::min(span.end - gap, f));
  } else {
    span.end = std::min(1.0, std::max(span.start + gap, f));
  }
  return span;
}

TapOutcome handleWaveformTap(double x, double w, TrimSpan span, bool previewing) {
  TapOutcome out;
  if (!(w > 0)) return out;
  out.moved = true;
  out.cursor = clampFraction(x / w);
  if (previewing && span.start < span.end) {
    out.seeks = true;
    // The cursor's place within the span: a tap at 0.5 in a span of 0.2 to 0.6 seeks to 0.75. Taps
    // outside the span seek to its nearer end.
    out.seekFraction = std::clamp((out.cursor - span.start) / (span.end - span.start), 0.0, 1.0);
  }
  return out;
}

std::string formatTime(double seconds) {
  if (!std::isfinite(seconds)) seconds = 0;
  // Hundredths first, so the seconds never read 60.00.
  const long long hundredths = std::llround(seconds * 100);
  // Taken after rounding, so -0.001 reads 0.00s without a minus sign.
  const bool negative = hundredths < 0;
  const long long magnitude = negative ? -hundredths : hundredths;
  const long long minutes = magnitude / 6000;
  const long long rest = magnitude % 6000;
  char buffer[64];
  // 9.5 reads 9.50s and 75.5 reads 1:15.50, while 59.999 rounds to 6000 hundredths and reads
  // 1:00.00.
  if (minutes == 0) {
    std::snprintf(buffer, sizeof buffer, "%s%lld.%02llds", negative ? "-" : "", rest / 100, rest % 100);
  } else {
    std::snprintf(buffer, sizeof buffer, "%s%lld:%02lld.%02lld", negative ? "-" : "", minutes, rest / 100, rest % 100);
  }
  return buffer;
}

}  // namespace mirel::ui::settings
