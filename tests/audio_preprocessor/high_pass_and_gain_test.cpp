// High-pass filter and gain control of the preprocessor.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio/audio_preprocessor.h"
#include "base/logging.h"
#include "signals.h"

namespace mirel::audio {
namespace {

using test::rmsOf;

// Expected values from a fixture: "biquad" holds the five coefficients, "gain_db" the gain for
// each frequency, keyed by whole hertz as text. If the file can't be read, parse throws and the
// test fails.
nlohmann::json reference() {
  std::ifstream in(test::fixturePath("reference.json"));
  return nlohmann::json::parse(in);
}

// Filters x piece by piece through one instance and joins the results. The sizes must not add up
// to more than x holds, since subspan doesn't check its range; a size of 0 is fine.
std::vector<float> filterInBlocks(AudioPreprocessor& pre, std::span<const float> x,
                                  const std::vector<std::size_t>& sizes) {
  std::vector<float> out;
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    auto y = pre.applyHighPassFilter(x.subspan(at, n));
    EXPECT_EQ(y.size(), n);
    out.insert(out.end(), y.begin(), y.end());
    at += n;
  }
  return out;
}

TEST(HighPassFilter, CoefficientsAreTheCookbookHighPassWithQOfRootTwo) {
  base::LogCapture cap;
  AudioPreprocessor pre;
  // Order b0, b1, b2, a1, a2, divided by a0. For 80 Hz at 16 kHz, cos w = 0.999507 and alpha = sin
  // w / (2 * sqrt(2)) = 0.011105, so a0 = 1.011105 and b0 = (1 + cos w) / 2 / a0 = 0.98877.
  const std::array<double, 5> expected{0.988772511, -1.97754502, 0.988772511, -1.97705698, 0.978033185};
  const auto fromNumpy = reference()["biquad"];
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_NEAR(pre.biquadCoeffs()[i], expected[i], 1e-6) << "coefficient " << i;
    EXPECT_NEAR(pre.biquadCoeffs()[i], fromNumpy[i].get<double>(), 1e-7) << "coefficient " << i;
  }
  EXPECT_EQ(cap.count("AudioPreprocessor initialized (HPF=80.000000Hz, AGC target=0.060000, FFT=512)"), 1u);
}

TEST(HighPassFilter, SteadyStateGainOfSines) {
  const auto fromNumpy = reference()["gain_db"];
  struct Case {
    float hz;
    double dB;
  };
  // 92 Hz: the bump that Q = sqrt(2) leaves above the corner.
  for (const Case c : {Case{20, -23.7}, Case{50, -5.7}, Case{80, 3.0}, Case{92, 3.6}, Case{1000, 0.04}}) {
    // A new instance for each frequency, so no state is carried over from the case before.
    AudioPreprocessor pre;
    const auto x = test::sine(c.hz, 0.25f, 32000);
    const auto y = pre.applyHighPassFilter(x);
    // Whole periods of the second second, after the transient has died away.
    const std::size_t period = static_cast<std::size_t>(std::lround(test::kRate / c.hz));
    // A cut period would skew the RMS. At 92 Hz the period rounds to 174 samples, and 91 of them
    // make 15834, which still fits into the second second.
    const std::size_t span = (16000 / period) * period;
    const double measured = test::dB(rmsOf(std::span(y).subspan(16000, span)) / rmsOf(std::span(x).subspan(16000, span)));
    // At the corner of 80 Hz the gain equals Q, and sqrt(2) is 3.0 dB, where a Butterworth filter
    // would be at -3 dB.
    EXPECT_NEAR(measured, c.dB, 0.1) << c.hz << " Hz";
    EXPECT_NEAR(measured, fromNumpy[std::to_string(static_cast<int>(c.hz))].get<double>(), 0.05) << c.hz << " Hz";
  }
}

TEST(HighPassFilter, BlocksFilterAsOneContinuousSignal) {
  const auto x = test::add(test::noise(0.1f, 5000, 7), test::sine(60, 0.3f, 5000));
  AudioPreprocessor whole;
  const auto once = whole.applyHighPassFilter(x);
  // Single samples, a length just under 512, the recording block of 1600, and a mix with empty
  // blocks in between.
  const std::vector<std::vector<std::size_t>> patterns{{1}, {511}, {1600}, {511, 0, 1, 1600, 0, 37}};
  for (const auto& pattern : patterns) {
    AudioPreprocessor pre;
    const auto split = filterInBlocks(pre, x, test::splitSizes(x.size(), pattern));
    // Compared without a tolerance: the state carried between blocks must be the very same as
    // inside one long block.
    EXPECT_EQ(split, once) << "pattern starting " << pattern.front();
  }
}

TEST(HighPassFilter, EmptyBlockReturnsEmptyAndKeepsTheState) {
  AudioPreprocessor pre;
  const auto x = test::sine(440, 0.5f, 64);
  pre.applyHighPassFilter(x);
  EXPECT_TRUE(pre.applyHighPassFilter({}).empty());
  const auto afterEmpty = pre.applyHighPassFilter(x);

  AudioPreprocessor plain;
  plain.applyHighPassFilter(x);
  EXPECT_EQ(afterEmpty, plain.applyHighPassFilter(x));
}

TEST(GainControl, OneStepPerBlockRisingFastFallingSlowly) {
  AudioPreprocessor pre;
  // RMS 0.006 wants a gain of 10: one attack step from 1.
  const std::vector<float> quiet(1600, 0.006f);
  auto out = pre.applyAGC(quiet);
  // The target is 0.06, so the wanted gain is 0.06 / 0.006 = 10. An attack step covers a tenth of
  // the way: 1 + 0.1 * (10 - 1) = 1.9. The block that caused the step is already scaled by the new
  // gain.
  EXPECT_NEAR(pre.currentGain(), 1.9f, 1e-6);
  EXPECT_NEAR(out[0], 0.006f * 1.9f, 1e-7);
  // RMS 0.12 wants 0.5, raised to the minimum of 1: one release step.
  const std::vector<float> loud(1600, 0.12f);
  out = pre.applyAGC(loud);
  // A release step covers only a hundredth of the way: 1.9 + 0.01 * (1 - 1.9) = 1.891.
  EXPECT_NEAR(pre.currentGain(), 1.891f, 1e-6);
  EXPECT_NEAR(out[0], 0.12f * 1.891f, 1e-6);
  // A tiny level wants more than the largest gain: the step aims at 30.
  AudioPreprocessor capped;
  capped.applyAGC(std::vector<float>(100, 1e-4f));
  // The wanted gain would be 0.06 / 0.0001 = 600; limited to 30, the step leads to 3.9.
  EXPECT_NEAR(capped.currentGain(), 1 + (30 - 1) * 0.1f, 1e-5);
}

TEST(GainControl, SilenceAndEmptyBlocksPassUnchanged) {
  AudioPreprocessor pre;
  // Brings the gain to 1.9 first. At a gain of 1, a block below the floor would come out unchanged
  // even if it were scaled.
  pre.applyAGC(std::vector<float>(1600, 0.006f));
  const float gain = pre.currentGain();
  const std::vector<float> silence(1600, 0.0f);
  EXPECT_EQ(pre.applyAGC(silence), silence);
  const std::vector<float> belowFloor(1600, 5e-7f);  // RMS at or under 1e-6 counts as silence
  EXPECT_EQ(pre.applyAGC(belowFloor), belowFloor);
  EXPECT_TRUE(pre.applyAGC({}).empty());
  EXPECT_EQ(pre.currentGain(), gain);
}

TEST(GainControl, OutputIsClippedToUnitRange) {
  AudioPreprocessor pre;
  for (int i = 0; i < 50; ++i) pre.applyAGC(std::vector<float>(160, 0.01f));  // gain near 6
  std::vector<float> burst(160, 0.01f);
  burst[3] = 0.9f;
  burst[7] = -0.95f;
  // The two peaks lift the block's RMS to about 0.1, so the gain takes one small release step and
  // stays near 5.9. The peaks would then reach about 5.3 and -5.6, far outside the range.
  const auto out = pre.applyAGC(burst);
  EXPECT_GT(pre.currentGain(), 1.5f);
  EXPECT_EQ(out[3], 1.0f);
  EXPECT_EQ(out[7], -1.0f);
  for (float v : out) EXPECT_LE(std::abs(v), 1.0f);
}

// The whole chain, block by block, as the recording path runs it.
std::vector<float> runChain(std::span<const float> x) {
  AudioPreprocessor pre;
  std::vector<float> out;
  for (std::size_t at = 0; at < x.size(); at += 1600) {
    // The last block is shorter when the length is no multiple of 1600.
    auto block = x.subspan(at, std::min<std::size_t>(1600, x.size() - at));
    auto y = pre.applyAGC(pre.applyNoiseSuppression(pre.applyHighPassFilter(block)));
    out.insert(out.end(), y.begin(), y.end());
  }
  // Comes after the last block, to collect what noise suppression still has to give out. This tail
  // skips the high-pass, which its input has already been through, but still needs the gain.
  auto tail = pre.applyAGC(pre.flushNoiseSuppression());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(Preprocessor, InstancesOnSeveralThreadsMatchOneAlone) {
  const auto x = test::add(test::noise(0.003f, 32000, 11), test::sine(300, 0.05f, 32000));
  const auto alone = runChain(x);
  std::vector<std::vector<float>> results(6);
  {
    // The inner scope joins all threads at its end, before the results are read. The results
    // vector has its full size beforehand, so the references held by the threads stay valid.
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&r, &x] { r = runChain(x); });
  }
  // Exact equality: any state shared between instances while they run side by side could show up
  // as a difference.
  for (const auto& r : results) EXPECT_EQ(r, alone);
}

}  // namespace
}  // namespace mirel::audio
