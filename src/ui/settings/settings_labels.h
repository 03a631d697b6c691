#pragma once
// The value labels of the General and Audio tabs' sliders and pickers.
#include <cstdint>
#include <string>

namespace mirel::ui::settings {

// "0.0 (Greedy)" at exactly 0; a negative value "-0.10 (Greedy)"; above 0:
// Low below 0.15, Medium below 0.35, High below 0.6, else Very High.
std::string voxtralTemperatureLabel(double value);
std::string repetitionPenaltyLabel(double value);        // "1.3"
std::string repetitionWindowLabel(std::int64_t tokens);  // "30 tokens"
std::string integerLabel(std::int64_t value);            // "2"
// "0.008 (Sensitive)": Very Sensitive below 0.008, Sensitive below 0.02,
// Normal below 0.04, Aggressive below 0.07, else Very Aggressive.
std::string silenceThresholdLabel(double value);
std::string minimumSpeechDurationLabel(double seconds);  // "150 ms", truncated
std::string clusteringThresholdLabel(double value);      // "0.60"
std::string minSegmentDurationLabel(double seconds);     // "1.0s"
std::string speakerCountLabel(std::int64_t count);       // "Auto" for 0
// The vocabulary influence t: "Strong" at exactly 0, "Medium-Strong" for
// 0.05 <= t < 0.15, "Medium" below 0.3, "Weak" below 0.45, else (between 0
// and 0.05, 0.45 and up, negative, not a number) "Very Weak".
std::string vocabularyInfluenceLabel(double t);
std::string vocabularyLengthLabel(std::int64_t characters);  // "500 chars"
// Not-a-number and infinities have no label value: the bindings never
// hand them out, and no label converts one to an integer.

}  // namespace mirel::ui::settings
