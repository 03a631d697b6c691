#pragma once
// Pure pieces of the session detail, the live panel and the playback bar:
// time texts, the scrub bar's geometry and seek target, the sentiment
// capsules' faces, the audio-source labels.
//
// Times reach here as doubles from players and clocks; none is ever turned
// into an integer unchecked: whatever is not a finite number of seconds in
// 0 ... 2^31 - 1 counts as 0.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session/audio_source.h"

namespace mirel::ui::popover {

// Whole seconds, the fraction cut off; 0 for NaN, infinities, negatives and
// values beyond 2^31 - 1.
std::int64_t safeWholeSeconds(double seconds);

// "1:15", "59:59", "1:00:00", "1:02:05".
std::string formatElapsedTime(double seconds);
// "%d:%02d / %d:%02d"; minutes are not carried into hours ("75:03").
std::string formatPlaybackTime(double position, double duration);

// A progress fraction on the track: NaN counts as 0, the rest clamped to 0...1.
double clampedProgress(double progress);
// Width of the accent fill on a track `width` wide.
double scrubFillWidth(double width, double progress);
// Left edge of the 10-point knob: centred on the fill's end, never off the track.
double scrubKnobOffset(double width, double progress);
inline constexpr double kScrubKnobSize = 10;
// Seconds to seek to for a pointer at `x` on a track `width` wide.
double scrubSeekTarget(double x, double width, double duration);

enum class SentimentColor { green, red, orange, gray, secondary };
struct SentimentFace {
  SentimentColor color;
  std::string_view symbol;
  bool operator==(const SentimentFace&) const = default;
};
// By the label lower-cased, compared whole (" positive" is unknown).
SentimentFace sentimentFace(std::string_view label);
std::string_view sentimentColorName(SentimentColor color);
// First letter of each white-space-separated word upper case, the rest lower.
std::string capitalizedWords(std::string_view text);
// "overall" reads "Overall"; every other key as it is.
std::string sentimentKeyLabel(std::string_view key);
// The capsules' order: keys by code point (UTF-8 byte order is the same).
std::vector<std::pair<std::string, std::string>> sortedSentiments(const std::map<std::string, std::string>& sentiments);

// "Microphone", "System Audio", "System Audio + Microphone", "Manual Entry", "Audio Import".
std::string_view audioSourceLabel(session::AudioSource source);

}  // namespace mirel::ui::popover
