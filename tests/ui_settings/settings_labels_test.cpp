/*
 * Pins the captions beside the settings sliders and pickers by calling the label functions
 * directly, with no store, window or event loop. The table tests take values at and around the
 * band edges, where a wrong comparison shows first. The grid test rebuilds slider positions as
 * fractions, so that rounding at an edge is exercised too. The last test holds the rule that a
 * value with no usable number gives an empty label.
 */
#include "ui/settings/settings_labels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mirel::ui::settings {
namespace {

struct Case {
  double value;
  const char* label;
};

// Exact zero has one decimal and every other value here two. A negative value still reads Greedy,
// and 0.1 is Low while 0.15 is already Medium.
TEST(SettingsLabels, Temperature) {
  const Case cases[] = {
      {0, "0.0 (Greedy)"},         {0.03, "0.03 (Low)"},       {0.05, "0.05 (Low)"},
      {0.1, "0.10 (Low)"},         {0.15, "0.15 (Medium)"},    {0.35, "0.35 (High)"},
      {0.6, "0.60 (Very High)"},   {0.8, "0.80 (Very High)"},  {-0.1, "-0.10 (Greedy)"},
  };
  for (const auto& c : cases) EXPECT_EQ(voxtralTemperatureLabel(c.value), c.label) << c.value;
}

TEST(SettingsLabels, SilenceThreshold) {
  const Case cases[] = {
      {0.005, "0.005 (Very Sensitive)"}, {0.008, "0.008 (Sensitive)"}, {0.02, "0.020 (Normal)"},
      {0.04, "0.040 (Aggressive)"},      {0.07, "0.070 (Very Aggressive)"}, {0.1, "0.100 (Very Aggressive)"},
  };
  for (const auto& c : cases) EXPECT_EQ(silenceThresholdLabel(c.value), c.label) << c.value;
}

TEST(SettingsLabels, SliderGridValuesLandOnTheirLabels) {
  // Every value a slider can store is k / steps; none may fall just short.
  for (int k = 1; k <= 20; ++k) {
    // k = 1 gives 0.005, k = 2 gives 0.01 (Sensitive) and k = 4 gives 0.02 (Normal). From k = 8
    // the value reaches 0.04 and the band check below is skipped.
    const double threshold = k / 200.0;
    const char* expected = threshold < 0.008 ? "Very Sensitive" : threshold < 0.02 ? "Sensitive" : "Normal";
    if (threshold < 0.04) {
      EXPECT_NE(silenceThresholdLabel(threshold).find(expected), std::string::npos) << k;
    }
  }
  EXPECT_EQ(silenceThresholdLabel(4 / 200.0), "0.020 (Normal)");
  for (int k = 2; k <= 20; ++k) {
    // k = 7 stores 0.35 s and must read 350 ms; a cut-off fraction would lose a millisecond.
    EXPECT_EQ(minimumSpeechDurationLabel(k / 20.0), std::to_string(k * 50) + " ms") << k;
  }
  for (int k = 0; k <= 16; ++k) {
    const double t = k / 20.0;
    EXPECT_EQ(voxtralTemperatureLabel(t).find("Greedy") != std::string::npos, k == 0) << k;
  }
  EXPECT_EQ(voxtralTemperatureLabel(7 / 20.0), "0.35 (High)");
  EXPECT_EQ(voxtralTemperatureLabel(3 / 20.0), "0.15 (Medium)");
}

TEST(SettingsLabels, DurationsCountsAndPlainNumbers) {
  EXPECT_EQ(minimumSpeechDurationLabel(0.1), "100 ms");
  EXPECT_EQ(minimumSpeechDurationLabel(0.15), "150 ms");
  EXPECT_EQ(minimumSpeechDurationLabel(0.35), "350 ms");
  EXPECT_EQ(minimumSpeechDurationLabel(1.0), "1000 ms");
  EXPECT_EQ(repetitionWindowLabel(5), "5 tokens");
  EXPECT_EQ(repetitionWindowLabel(200), "200 tokens");
  EXPECT_EQ(integerLabel(1), "1");
  EXPECT_EQ(repetitionPenaltyLabel(1.3), "1.3");
  EXPECT_EQ(clusteringThresholdLabel(0.6), "0.60");
  EXPECT_EQ(minSegmentDurationLabel(1.0), "1.0s");
  EXPECT_EQ(speakerCountLabel(0), "Auto");
  EXPECT_EQ(speakerCountLabel(8), "8");
}

TEST(SettingsLabels, NonFiniteValuesGiveNoNumber) {
  for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(minimumSpeechDurationLabel(v), "");
    EXPECT_EQ(voxtralTemperatureLabel(v), "");
    EXPECT_EQ(silenceThresholdLabel(v), "");
  }
  // Finite, but 1e303 milliseconds fit no integer type, so it must be caught before any
  // conversion.
  EXPECT_EQ(minimumSpeechDurationLabel(1e300), "");
}

}  // namespace
}  // namespace mirel::ui::settings
