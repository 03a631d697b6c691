/*
 * Pure helpers that turn session values into display text, colours and scrub bar geometry. The
 * time functions share safeWholeSeconds and the scrub functions share clampedProgress and
 * usableWidth, so bad numbers are dealt with before any arithmetic or conversion to integers.
 */
#include "ui/popover/session/session_format.h"

#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace mirel::ui::popover {

// NaN, infinite, negative and too large values all become 0, which keeps the cast within range.
// Fractions are cut off, not rounded: 59.9 gives 59.
std::int64_t safeWholeSeconds(double seconds) {
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  if (!std::isfinite(seconds) || seconds < 0 || seconds > kMax) return 0;
  return static_cast<std::int64_t>(seconds);
}

// Hours appear only from 3600 seconds on: 65 gives "1:05" and 3725 gives "1:02:05".
std::string formatElapsedTime(double seconds) {
  const std::int64_t s = safeWholeSeconds(seconds);
  const auto m = static_cast<int>((s % 3600) / 60), r = static_cast<int>(s % 60);
  char out[32];
  if (s < 3600) {
    std::snprintf(out, sizeof out, "%d:%02d", m, r);
  } else {
    std::snprintf(out, sizeof out, "%lld:%02d:%02d", static_cast<long long>(s / 3600), m, r);
  }
  return out;
}

// Minutes are not carried into hours here: 3725 seconds reads "62:05".
std::string formatPlaybackTime(double position, double duration) {
  const std::int64_t p = safeWholeSeconds(position), d = safeWholeSeconds(duration);
  char out[64];
  std::snprintf(out, sizeof out, "%lld:%02d / %lld:%02d", static_cast<long long>(p / 60), static_cast<int>(p % 60),
                static_cast<long long>(d / 60), static_cast<int>(d % 60));
  return out;
}

double clampedProgress(double progress) {
  // std::clamp would let NaN through, since its comparisons with NaN are false. Infinity needs no
  // test and clamps to 1.
  if (std::isnan(progress)) return 0;
  return std::clamp(progress, 0.0, 1.0);
}

namespace {
double usableWidth(double width) { return std::isfinite(width) && width > 0 ? width : 0; }
}  // namespace

double scrubFillWidth(double width, double progress) {
  return std::max(0.0, usableWidth(width) * clampedProgress(progress));
}

double scrubKnobOffset(double width, double progress) {
  const double w = usableWidth(width);
  // Centres the knob on the progress point and keeps it inside the track. At width 100 and
  // progress 0.5 its left edge is at 50 less half the knob. The outer max comes last, so a track
  // narrower than the knob gives 0 and not a negative offset.
  return std::max(0.0, std::min(w - kScrubKnobSize, w * clampedProgress(progress) - kScrubKnobSize / 2));
}

double scrubSeekTarget(double x, double width, double duration) {
  const double w = usableWidth(width);
  // A zero width would divide by zero. An x beyond the track is allowed and clamps to an end: with
  // width 100 and duration 60, x 25 gives 15 and x 150 gives 60.
  if (w == 0 || std::isnan(x) || !std::isfinite(duration) || duration < 0) return 0;
  return std::clamp(x / w, 0.0, 1.0) * duration;
}

// The label is matched whole and without regard to case; an unknown one gets the question mark in
// the secondary colour.
SentimentFace sentimentFace(std::string_view label) {
  const std::string lower = QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size())).toLower().toStdString();
  if (lower == "positive") return {SentimentColor::green, "face.smiling"};
  if (lower == "negative") return {SentimentColor::red, "face.dashed"};
  if (lower == "mixed") return {SentimentColor::orange, "face.smiling.inverse"};
  if (lower == "neutral") return {SentimentColor::gray, "minus.circle"};
  return {SentimentColor::secondary, "questionmark.circle"};
}

std::string_view sentimentColorName(SentimentColor color) {
  switch (color) {
    case SentimentColor::green: return "green";
    case SentimentColor::red: return "red";
    case SentimentColor::orange: return "orange";
    case SentimentColor::gray: return "gray";
    case SentimentColor::secondary: break;
  }
  return "secondary";
}

std::string capitalizedWords(std::string_view text) {
  const QString in = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  QString out;
  out.reserve(in.size());
  // Only white space starts a new word, so "very-POSITIVE mood" becomes "Very-positive Mood".
  bool wordStart = true;
  for (qsizetype i = 0; i < in.size();) {
    // Whole code points, so letters outside the BMP change case too.
    const char32_t c = in.at(i).isHighSurrogate() && i + 1 < in.size()
                           ? QChar::surrogateToUcs4(in.at(i), in.at(i + 1))
                           : in.at(i).unicode();
    const qsizetype width = c > 0xFFFF ? 2 : 1;
    // Case is changed on a string, not a single character, because the result can be longer: "ß"
    // becomes "SS".
    const QString piece = in.mid(i, width);
    if (QChar::isSpace(c)) {
      out += piece;
      wordStart = true;
    } else {
      out += wordStart ? piece.toUpper() : piece.toLower();
      wordStart = false;
    }
    i += width;
  }
  return out.toStdString();
}

std::string sentimentKeyLabel(std::string_view key) { return key == "overall" ? "Overall" : std::string(key); }

std::vector<std::pair<std::string, std::string>> sortedSentiments(const std::map<std::string, std::string>& sentiments) {
  // std::map orders std::string by unsigned byte, which is code point order in UTF-8.
  return {sentiments.begin(), sentiments.end()};
}

std::string_view audioSourceLabel(session::AudioSource source) {
  switch (source) {
    case session::AudioSource::microphone: return "Microphone";
    case session::AudioSource::systemAudio: return "System Audio";
    case session::AudioSource::systemAudioAndMicrophone: return "System Audio + Microphone";
    case session::AudioSource::manual: return "Manual Entry";
    case session::AudioSource::audioImport: return "Audio Import";
  }
  // Reached only by a value not listed above.
  return "Microphone";
}

}  // namespace mirel::ui::popover
