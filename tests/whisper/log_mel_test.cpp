/*
 * Checks the log-mel spectrogram against stored reference arrays, against the frame counts
 * expected for several lengths, and against the range its clamp allows. The first test needs the
 * fixture folder given at build time; the other two make their own signals.
 */
#include "whisper/log_mel.h"

#include <gtest/gtest.h>

#include <cmath>

#include "mlx/io.h"
#include "mlx/ops.h"
#include "mlx/transforms.h"

namespace mirel::whisper {
namespace {

namespace mx = mlx::core;

const std::string kFixtures = MIREL_WHISPER_FIXTURES;

TEST(WhisperLogMel, MatchesNumpyReference) {
  mx::array input = mx::load(kFixtures + "/log_mel_input.npy");
  mx::eval(input);
  std::vector<float> samples(input.data<float>(), input.data<float>() + input.size());
  for (int nMels : {80, 128}) {
    const mx::array expected = mx::load(kFixtures + "/log_mel_" + std::to_string(nMels) + ".npy");
    const mx::array mel = logMelSpectrogram(samples, nMels, kWindowSamples);
    // One frame per hop over samples and padding together, rounded down.
    ASSERT_EQ(mel.shape(0), (static_cast<int>(samples.size()) + kWindowSamples) / kHopLength);
    ASSERT_EQ(mel.shape(1), nMels);
    const int frames = expected.shape(0);
    // The reference may hold fewer frames than the padded result, so only the leading ones are
    // compared.
    const mx::array head = mx::slice(mel, {0, 0}, {frames, nMels});
    const float worst = mx::max(mx::abs(mx::subtract(head, expected))).item<float>();
    EXPECT_LT(worst, 1e-4f) << nMels << " bands";
  }
}

TEST(WhisperLogMel, FramesPerDuration) {
  struct Case {
    int samples, padding, frames;
  };
  // With 160 samples per hop, 16,000 samples give 100 frames, and 159 fall just short of one.
  const Case cases[] = {
      {kWindowSamples, 0, kWindowFrames},     // 30 s
      {16000, kWindowSamples, 100 + 3000},    // 1 s plus one window of silence
      {159, 0, 0},
      {0, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<float> samples(static_cast<std::size_t>(c.samples));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    EXPECT_EQ(logMelSpectrogram(samples, 80, c.padding).shape(0), c.frames) << c.samples << " + " << c.padding;
  }
}

TEST(WhisperLogMel, SilenceSitsEightDecadesBelowThePeak) {
  // Clamp and scaling: (max - 8 + 4) / 4 for the silent frames.
  std::vector<float> samples(16000, 0.0f);
  for (int i = 0; i < 8000; ++i) samples[static_cast<std::size_t>(i)] = std::sin(0.3f * static_cast<float>(i));
  const mx::array mel = logMelSpectrogram(samples, 80, kWindowSamples);
  const float top = mx::max(mel).item<float>();
  const float bottom = mx::min(mel).item<float>();
  // The peak maps to (max + 4) / 4 and the floor to (max - 4) / 4, so they differ by 8 / 4 = 2 at
  // any loudness.
  EXPECT_NEAR(top - bottom, 2.0f, 1e-5f);
}

}  // namespace
}  // namespace mirel::whisper
