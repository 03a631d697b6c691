#pragma once
// The trimmer strip's geometry, free of Qt: the waveform's bars, the handle
// drag and the tap rules, and the time text under the strip. Fractions are
// of the whole sample (0 to 1); x is in points.
//
//   auto bars = TrimmerWaveformShape{samples, samples.size()}.bars(484, 120);
//   auto span = handleDrag({0, 1}, TrimHandle::start, x, waveformWidth, totalSeconds);
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace mirel::ui::settings {

struct TrimBar {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const TrimBar&, const TrimBar&) = default;
};

struct TrimmerWaveformShape {
  std::span<const float> samples;
  std::size_t totalSamples = 0;

  // Mirrored peak bars, one per two points of width; none without samples
  // or without width. The samples past barCount x samplesPerBar are not drawn.
  std::vector<TrimBar> bars(double width, double height) const;
};

struct TrimSpan {
  double start = 0;
  double end = 1;
  friend bool operator==(const TrimSpan&, const TrimSpan&) = default;
};

enum class TrimHandle { start, end };

inline constexpr double kTrimHandleWidth = 12.0;
inline constexpr double kTrimMinDuration = 3.0;

// x measured in the strip (handles included); w the waveform width. The
// handles keep minDuration / max(T, 1) apart; w <= 0 changes nothing.
TrimSpan handleDrag(TrimSpan span, TrimHandle handle, double x, double waveformWidth, double totalSeconds);

// x measured from the waveform's left edge: the new cursor fraction, or
// none when there is no width.
struct TapOutcome {
  bool moved = false;
  double cursor = 0;
  bool seeks = false;
  double seekFraction = 0;  // of the preview, 0 to 1
};
TapOutcome handleWaveformTap(double x, double waveformWidth, TrimSpan span, bool previewing);

// "3.25s" under a minute, else "1:05.50"; rounded to hundredths before the
// minutes are split off, so 59.996 reads "1:00.00".
std::string formatTime(double seconds);

}  // namespace mirel::ui::settings
