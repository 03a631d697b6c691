/*
 * Formats setting values as short texts for display, each function on its own and without state.
 * Levels are picked from the unrounded value, and numbers that are not finite give an empty text
 * in the functions that print doubles.
 */
#include "ui/settings/settings_labels.h"

#include <cmath>
#include <cstdio>

namespace mirel::ui::settings {

namespace {

// The arguments go through C varargs, so their types must match the pattern; that is why callers
// cast to long long. Texts over 63 characters are cut.
template <class... A>
std::string format(const char* pattern, A... args) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, args...);
  return buffer;
}

}  // namespace

std::string voxtralTemperatureLabel(double v) {
  if (!std::isfinite(v)) return "";
  if (v == 0) return "0.0 (Greedy)";
  // 0.149 prints as 0.15 yet is Low, since it is below 0.15 before rounding.
  const char* level = v < 0       ? "Greedy"
                      : v < 0.15  ? "Low"
                      : v < 0.35  ? "Medium"
                      : v < 0.6   ? "High"
                                  : "Very High";
  return format("%.2f (%s)", v, level);
}

std::string repetitionPenaltyLabel(double v) { return std::isfinite(v) ? format("%.1f", v) : ""; }

std::string repetitionWindowLabel(std::int64_t tokens) {
  return format("%lld tokens", static_cast<long long>(tokens));
}

std::string integerLabel(std::int64_t value) { return format("%lld", static_cast<long long>(value)); }

std::string silenceThresholdLabel(double v) {
  if (!std::isfinite(v)) return "";
  const char* level = v < 0.008  ? "Very Sensitive"
                      : v < 0.02 ? "Sensitive"
                      : v < 0.04 ? "Normal"
                      : v < 0.07 ? "Aggressive"
                                 : "Very Aggressive";
  return format("%.3f (%s)", v, level);
}

std::string minimumSpeechDurationLabel(double seconds) {
  const double ms = seconds * 1000;
  // Tests the product, not the input: finite seconds can overflow to infinity when multiplied, and
  // the bound keeps the cast to long long defined. 0.1239 gives 123.
  if (!std::isfinite(ms) || std::fabs(ms) >= 9.2e18) return "";
  return format("%lld ms", static_cast<long long>(std::trunc(ms)));
}

std::string clusteringThresholdLabel(double v) { return std::isfinite(v) ? format("%.2f", v) : ""; }

std::string minSegmentDurationLabel(double seconds) { return std::isfinite(seconds) ? format("%.1fs", seconds) : ""; }

std::string speakerCountLabel(std::int64_t count) { return count == 0 ? "Auto" : integerLabel(count); }

std::string vocabularyInfluenceLabel(double t) {
  if (t == 0) return "Strong";
  if (t >= 0.05 && t < 0.15) return "Medium-Strong";
  if (t >= 0.15 && t < 0.3) return "Medium";
  if (t >= 0.3 && t < 0.45) return "Weak";
  return "Very Weak";
}

std::string vocabularyLengthLabel(std::int64_t characters) { return std::to_string(characters) + " chars"; }

}  // namespace mirel::ui::settings
