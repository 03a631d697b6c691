/*
 * Checks the audio front end that turns 16 kHz samples into a fixed 2000 x 128 log-mel tensor, a
 * frame mask and an encoder frame count. The tests build it from the committed window and filter
 * files, feed it synthetic tones, silence or stored samples, and read the raw float buffers. Frame
 * counts, refusals, numeric agreement with stored references, load errors and cancellation are
 * covered separately, and no test depends on state left by another.
 */
#include "transcription/embedding_gemma/embedding_gemma_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/task_pool.h"
#include "eg_fixtures.h"
#include "transcription/transcription_engine_error.h"

namespace mirel::transcription {
namespace {

namespace fs = std::filesystem;
using eg_test::fixtureDir;
using eg_test::readFloats;

EmbeddingGemmaAudio fixtureAudio() { return EmbeddingGemmaAudio(fixtureDir()); }

std::vector<float> tone(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.3f * std::sin(2.0f * 3.14159265f * 300.0f * i / 16000.0f);
  return x;
}

// Turns an outcome into text, so one string comparison proves both that the call threw and what it
// said. A call that returns normally yields "no failure", which matches none of the expected
// messages.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

TEST(EmbeddingGemmaAudioTest, FramesAndMaskFollowTheSampleCount) {
  struct Case {
    std::size_t samples;
    int featureFrames;
    int encoderFrames;
  };
  const auto audio = fixtureAudio();
  // The cases fit (samples - 1) / 160 rounded down, then a quarter of that rounded up: 16000 gives
  // 99 frames and 25 encoder frames, 320000 gives 1999 and 500. The pair 160 and 161 straddles the
  // first frame.
  for (const Case c : {Case{0, 0, 0}, Case{160, 0, 0}, Case{161, 1, 1}, Case{16000, 99, 25},
                       Case{320000, 1999, 500}}) {
    SCOPED_TRACE(c.samples);
    const auto mel = audio.computeLogMel(tone(c.samples));
    EXPECT_EQ(mel.encoderFrames, c.encoderFrames);
    ASSERT_EQ(mel.inputFeatures.shape(), (std::vector<std::int64_t>{1, 2000, 128}));
    ASSERT_EQ(mel.featureMask.shape(), (std::vector<std::int64_t>{1, 2000}));
    const float* features = mel.inputFeatures.float32Data();
    const float* mask = mel.featureMask.float32Data();
    for (int t = 0; t < 2000; ++t) {
      const bool used = t < c.featureFrames;
      ASSERT_EQ(mask[t], used ? 1.0f : 0.0f) << "frame " << t;
      bool allZero = true;
      // Unused frames must be exactly zero in all 128 bins, while a used frame needs at least one
      // nonzero bin, so the mask and the padding have to agree.
      for (int j = 0; j < 128; ++j) allZero = allZero && features[t * 128 + j] == 0.0f;
      ASSERT_EQ(allZero, !used) << "frame " << t;
    }
  }
}

TEST(EmbeddingGemmaAudioTest, TooManyOrNonFiniteSamplesAreRefused) {
  const auto audio = fixtureAudio();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // One sample more than the 320000 accepted in the frame count test.
  std::vector<std::vector<float>> inputs{tone(320001)};
  for (float bad : {nan, inf, -inf}) {
    auto x = tone(16000);
    x[12345] = bad;
    inputs.push_back(x);
  }
  // A bad value in the very first sample of a short input must be noticed too, not just one deep
  // inside a long input.
  auto first = tone(200);
  first[0] = nan;
  inputs.push_back(first);
  for (const auto& x : inputs) {
    EXPECT_EQ(failure([&] { audio.computeLogMel(x); }),
              "Transcription failed: EG2 requires finite 16 kHz mono samples");
  }
}

TEST(EmbeddingGemmaAudioTest, SilenceGivesTheLogOfTheOffset) {
  const auto mel = fixtureAudio().computeLogMel(std::vector<float>(16000, 0.0f));
  const float* features = mel.inputFeatures.float32Data();
  for (int t = 0; t < 99; ++t) {
    // With no energy the logarithm sees just the offset: ln(0.001) is about -6.9078, the same in
    // each bin of the 99 used frames.
    for (int j = 0; j < 128; ++j) ASSERT_NEAR(features[t * 128 + j], -6.9078f, 1e-4f);
  }
}

TEST(EmbeddingGemmaAudioTest, FeaturesMatchTheNumpyReference) {
  const auto audio = fixtureAudio();
  for (const std::string name : {"tone", "noise"}) {
    SCOPED_TRACE(name);
    const auto samples = readFloats(fixtureDir() / (name + ".f32"));
    const auto reference = readFloats(fixtureDir() / (name + "_logmel.f32"));
    ASSERT_EQ(samples.size(), 8000u);
    ASSERT_EQ(reference.size(), 49u * 128u);
    const auto mel = audio.computeLogMel(samples);
    // 8000 samples give 49 feature frames, and 49 / 4 rounded up is 13.
    EXPECT_EQ(mel.encoderFrames, 13);
    const float* features = mel.inputFeatures.float32Data();
    float worst = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) worst = std::max(worst, std::abs(features[i] - reference[i]));
    EXPECT_LT(worst, 1e-4f);
  }
}

TEST(EmbeddingGemmaAudioTest, DataFilesOfTheWrongLengthFailTheLoad) {
  test::TempDir dir;
  const auto hann = test::readFile(fixtureDir() / "hann_320.f32");
  const auto filters = test::readFile(fixtureDir() / "mel_filters_257x128.f32");
  struct Case {
    std::string hann;
    std::string filters;
  };
  // The window is 320 floats, 1280 bytes. The cases are one float short, one float long, and a
  // filter file missing a single byte, which is no whole number of floats.
  for (const Case& c : {Case{hann.substr(0, 1276), filters}, Case{hann + "abcd", filters},
                        Case{hann, filters.substr(0, filters.size() - 1)}}) {
    test::writeFile(dir.path() / "hann_320.f32", c.hann);
    test::writeFile(dir.path() / "mel_filters_257x128.f32", c.filters);
    EXPECT_EQ(failure([&] { EmbeddingGemmaAudio{dir.path()}; }), "Failed to load the transcription model");
  }
  // The filter file is still one byte short from the last case, so this also requires the missing
  // window to be reported before the filter length.
  fs::remove(dir.path() / "hann_320.f32");
  try {
    EmbeddingGemmaAudio{dir.path()};
    ADD_FAILURE() << "a missing window file loaded";
  } catch (const TranscriptionEngineError&) {
    ADD_FAILURE() << "a missing file is the file system's error";
  } catch (const std::system_error&) {
  }
}

TEST(EmbeddingGemmaAudioTest, AStoppedTaskEndsTheComputation) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(fixtureAudio().computeLogMel(tone(16000), stop.get_token()), base::TaskCancelled);
  // Nothing to compute: no check either.
  EXPECT_EQ(fixtureAudio().computeLogMel(tone(100), stop.get_token()).encoderFrames, 0);
}

}  // namespace
}  // namespace mirel::transcription
