// Streaming spectral noise suppression: framing on the stream, the fixed
// delay and flush, the noise estimate and what it removes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "audio/audio_preprocessor.h"
#include "base/logging.h"
#include "signals.h"

namespace mirel::audio {
namespace {

constexpr std::size_t D = AudioPreprocessor::kNoiseSuppressionDelay;

struct StreamRun {
  std::vector<float> out;  // every call's output, concatenated, then the flush
  std::int64_t readyAfterFrames = 0;
};

StreamRun suppressInBlocks(std::span<const float> x, const std::vector<std::size_t>& sizes, bool flush = true) {
  AudioPreprocessor pre;
  StreamRun run;
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    auto y = pre.applyNoiseSuppression(x.subspan(at, n));
    EXPECT_EQ(y.size(), n) << "call at " << at;
    run.out.insert(run.out.end(), y.begin(), y.end());
    at += n;
  }
  if (flush) {
    auto held = pre.flushNoiseSuppression();
    EXPECT_EQ(held.size(), D);
    run.out.insert(run.out.end(), held.begin(), held.end());
  }
  run.readyAfterFrames = pre.noiseEstimateReady() ? pre.totalInitFrameCount() : -1;
  return run;
}

std::vector<std::size_t> randomSizes(std::size_t total, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> size(0, 2000);
  std::vector<std::size_t> sizes;
  for (std::size_t used = 0; used < total;) {
    std::size_t n = rng() % 5 == 0 ? 0 : std::min(size(rng), total - used);  // some empty calls
    sizes.push_back(n);
    used += n;
  }
  return sizes;
}

// 1 s of room noise, then a tone over the same noise: 3 s in all.
std::vector<float> noiseThenTone() {
  auto x = test::noise(0.003f, 48000, 1);
  const auto tone = test::sine(1000, 0.3f, 48000);
  for (std::size_t i = 16000; i < x.size(); ++i) x[i] += tone[i];
  return x;
}

TEST(NoiseSuppression, OutputDoesNotDependOnHowTheStreamIsSplit) {
  const auto x = noiseThenTone();
  const StreamRun whole = suppressInBlocks(x, {x.size()});
  ASSERT_EQ(whole.out.size(), x.size() + D);
  ASSERT_GT(whole.readyAfterFrames, 0);

  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases{
      {"511 then 1", [&] { auto s = test::splitSizes(x.size() - 512, {1600}); s.insert(s.begin(), {511, 1}); return s; }()},
      {"1600 repeated", test::splitSizes(x.size(), {1600})},
      {"300 then 1600s", [&] { auto s = test::splitSizes(x.size() - 300, {1600}); s.insert(s.begin(), 300); return s; }()},
      {"random with empty calls", randomSizes(x.size(), 5)},
      {"single samples", test::splitSizes(x.size(), {1})},
  };
  for (const auto& c : cases) {
    const StreamRun split = suppressInBlocks(x, c.sizes);
    ASSERT_EQ(split.out.size(), whole.out.size()) << c.name;
    float worst = 0;
    for (std::size_t i = 0; i < split.out.size(); ++i) worst = std::max(worst, std::abs(split.out[i] - whole.out[i]));
    EXPECT_LE(worst, 1e-6f) << c.name;
    EXPECT_EQ(split.readyAfterFrames, whole.readyAfterFrames) << c.name;
  }

  // Until the estimate is ready the stream comes back unchanged, D samples
  // late; the first 256 samples lie under one frame only.
  for (std::size_t i = 0; i < D; ++i) ASSERT_EQ(whole.out[i], 0.0f) << i;
  const std::size_t untouched = static_cast<std::size_t>(whole.readyAfterFrames - 1) * 256;
  for (std::size_t i = 256; i < untouched; ++i) ASSERT_NEAR(whole.out[D + i], x[i], 1e-5) << i;
}

TEST(NoiseSuppression, MatchesTheNumpyReferenceWhateverTheSplit) {
  const auto x = test::readFloat32File(test::fixturePath("stream_in.f32"));
  const auto expected = test::readFloat32File(test::fixturePath("stream_out.f32"));
  ASSERT_EQ(expected.size(), x.size() + D);
  for (const auto& pattern : std::vector<std::vector<std::size_t>>{{x.size()}, {1600}, {511, 1}, {300, 0, 1600}, {257}}) {
    const StreamRun run = suppressInBlocks(x, test::splitSizes(x.size(), pattern));
    ASSERT_EQ(run.out.size(), expected.size());
    EXPECT_EQ(run.readyAfterFrames, 20);  // the reference's frames before the tone are all quiet
    for (std::size_t i = 0; i < expected.size(); ++i)
      ASSERT_NEAR(run.out[i], expected[i], 2e-5) << "sample " << i << ", pattern starting " << pattern.front();
  }
}

TEST(NoiseSuppression, WholeBufferComesBackAlignedAndOfTheSameLength) {
  const auto x = test::noise(0.05f, 3000, 3);  // loud: the estimate stays unready
  AudioPreprocessor pre;
  const auto y = pre.applyNoiseSuppressionWhole(x);
  ASSERT_EQ(y.size(), x.size());
  for (std::size_t i = 256; i < x.size(); ++i) ASSERT_NEAR(y[i], x[i], 1e-5) << i;

  // Shorter than the delay: all of it comes from the held samples.
  AudioPreprocessor shortStream;
  const auto s = test::noise(0.05f, 300, 4);
  const auto z = shortStream.applyNoiseSuppressionWhole(s);
  ASSERT_EQ(z.size(), s.size());
  for (std::size_t i = 256; i < s.size(); ++i) ASSERT_NEAR(z[i], s[i], 1e-5) << i;

  AudioPreprocessor empty;
  EXPECT_TRUE(empty.applyNoiseSuppressionWhole({}).empty());
  EXPECT_TRUE(empty.applyNoiseSuppression({}).empty());
}

TEST(NoiseSuppression, FlushEndsTheStreamAndTheNextOneKeepsTheEstimate) {
  const auto x = test::noise(0.002f, 8000, 9);
  AudioPreprocessor pre;
  pre.applyNoiseSuppression(x);
  pre.flushNoiseSuppression();
  ASSERT_TRUE(pre.noiseEstimateReady());
  // A new stream starts behind D zeros again, already cleaned: quiet noise
  // that matches the estimate is pushed far down.
  const auto y = pre.applyNoiseSuppression(x);
  for (std::size_t i = 0; i < D; ++i) ASSERT_EQ(y[i], 0.0f);
  EXPECT_LT(test::rmsOf(std::span(y).subspan(2 * D)), 0.2f * test::rmsOf(x));
}

TEST(NoiseEstimate, ReadyAtTheTwentiethQuietFrameEvenInsideOneBlock) {
  // Frame 20 (index 19) ends at sample 19 * 256 + 512.
  constexpr std::size_t kTwentiethFrameEnd = 19 * 256 + 512;
  const auto quiet = test::noise(0.002f, kTwentiethFrameEnd + 3000, 2);
  const std::string line = "Noise estimate initialized: 20 noise frames out of 20 total";
  for (const std::size_t firstBlock : {kTwentiethFrameEnd - 1, kTwentiethFrameEnd, quiet.size()}) {
    base::LogCapture cap;
    AudioPreprocessor pre;
    pre.applyNoiseSuppression(std::span(quiet).first(firstBlock));
    EXPECT_EQ(pre.noiseEstimateReady(), firstBlock >= kTwentiethFrameEnd) << firstBlock;
    pre.applyNoiseSuppression(std::span(quiet).subspan(firstBlock));
    EXPECT_EQ(cap.count(line), 1u) << firstBlock;
    EXPECT_EQ(pre.noiseInitFrameCount(), 20);
    EXPECT_EQ(pre.totalInitFrameCount(), 20);
  }
}

TEST(NoiseEstimate, TheFrameThatCompletesTheEstimateIsAlreadyCleaned) {
  // The 20th frame (index 19) covers samples 4864..5375. Samples 4864..5119
  // share it with frame 18, which was not cleaned, so they lose only part of
  // their level; samples 5120..5375 share it with frame 20 and lose most.
  // Had the 20th frame gone through unchanged, 4864..5119 would keep theirs.
  const auto quiet = test::noise(0.002f, 8000, 8);
  AudioPreprocessor pre;
  const auto whole = pre.applyNoiseSuppressionWhole(quiet);
  const auto level = [&](std::size_t from) {
    return test::rmsOf(std::span(whole).subspan(from, 256)) / test::rmsOf(std::span(quiet).subspan(from, 256));
  };
  EXPECT_NEAR(level(4608), 1.0f, 1e-4);  // frames 17 and 18: unchanged
  EXPECT_LT(level(4864), 0.8f);
  EXPECT_LT(level(5120), 0.5f);
}

TEST(NoiseEstimate, LoudInputBecomesReadyAtTheSixtiethFrameWithNothingToSubtract) {
  base::LogCapture cap;
  AudioPreprocessor pre;
  const auto loud = test::noise(0.1f, 59 * 256 + 512 + 2000, 6);
  pre.applyNoiseSuppression(std::span(loud).first(59 * 256 + 511));
  EXPECT_FALSE(pre.noiseEstimateReady());
  pre.applyNoiseSuppression(std::span(loud).subspan(59 * 256 + 511));
  EXPECT_TRUE(pre.noiseEstimateReady());
  EXPECT_EQ(cap.count("Noise estimate initialized: 0 noise frames out of 60 total"), 1u);
  for (float v : pre.noiseEstimate()) ASSERT_EQ(v, 0.0f);
  // An all-zero estimate subtracts nothing: the whole stream passes.
  AudioPreprocessor again;
  const auto y = again.applyNoiseSuppressionWhole(loud);
  for (std::size_t i = 256; i < loud.size(); ++i) ASSERT_NEAR(y[i], loud[i], 1e-5) << i;
}

TEST(NoiseSuppression, RemovesRoomNoiseAndKeepsTheTone) {
  const auto x = noiseThenTone();
  AudioPreprocessor pre;
  const auto y = pre.applyNoiseSuppressionWhole(x);
  // 0.5 s well inside the tone: 500 whole periods of 1 kHz, bin 500.
  const auto in = test::powerSpectrum(std::span(x).subspan(32000, 8000));
  const auto out = test::powerSpectrum(std::span(y).subspan(32000, 8000));
  double noiseIn = 0, noiseOut = 0;
  for (std::size_t k = 1; k < in.size(); ++k) {
    if (k > 450 && k < 550) continue;  // 100 Hz either side of the tone
    noiseIn += in[k];
    noiseOut += out[k];
  }
  EXPECT_LT(10 * std::log10(noiseOut / noiseIn), -10.0);
  EXPECT_LT(std::abs(10 * std::log10(out[500] / in[500])), 1.0);
}

}  // namespace
}  // namespace mirel::audio
