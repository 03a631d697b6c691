/*
 * Checks M4A writing by saving generated or spoken samples, reading them back with AudioUtils and
 * inspecting the stream separately with ffprobe. The progress callback serves two purposes: it
 * records the running totals, and by throwing it simulates a failure partway through a save.
 * Listing the folder afterwards shows whether a save left anything beside its target. The last
 * test also encodes the same samples with the ffmpeg command and compares the error of the two
 * results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <random>

#include "audio/audio_utils.h"
#include "audio_files/audio_tools.h"
#include "base/logging.h"
#include "platform/media/media_error.h"
#include "support/spoken_audio.h"
#include "support/temp_env.h"

namespace mirel::audio {
namespace {

using mirel::test::ffprobeStream;

// Voiced-sounding test signal: a few harmonics of a gliding pitch under a
// syllable-rate envelope, with a little noise.
std::vector<float> voiceLike(std::size_t count) {
  std::mt19937 random(3);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> out(count);
  double phase = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double pitch = 140.0 + 40.0 * std::sin(2 * std::numbers::pi * 0.3 * t);
    // Phase is summed step by step because the pitch moves; multiplying the current pitch by t
    // would make the frequency drift away from the intended 100 to 180 Hz.
    phase += 2 * std::numbers::pi * pitch / 16000.0;
    const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3.0 * t);
    double v = 0;
    for (int h = 1; h <= 5; ++h) v += std::sin(h * phase) / h;
    // The harmonic sum is at most 1 + 1/2 + 1/3 + 1/4 + 1/5, about 2.28, so the voiced part stays
    // under 0.58 and the noise has ample room before full scale.
    out[i] = static_cast<float>(0.25 * envelope * v) + noise(random);
  }
  return out;
}

std::vector<std::string> folderContents(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class M4AWritingTest : public ::testing::Test {
 protected:
  mirel::test::TempDir dir_;
  base::LogCapture log_;
};

TEST_F(M4AWritingTest, WritesAacAtSixteenKilohertzMonoInFiveSecondBlocksAndReadsBackExactly) {
  const std::vector<float> input = voiceLike(200000);
  const auto file = dir_.path() / "voice.m4a";
  std::vector<std::size_t> written;
  AudioUtils::saveAsM4A(input, file, [&](std::size_t n) { written.push_back(n); });

  // The callback gets the running total, not the block size: five seconds at 16 kHz is 80000
  // samples, and the last block holds the remaining 40000.
  EXPECT_EQ(written, (std::vector<std::size_t>{80000, 160000, 200000}));
  EXPECT_EQ(folderContents(dir_.path()), (std::vector<std::string>{"voice.m4a"}));
  EXPECT_EQ(ffprobeStream(file, "codec_name"), "aac");
  EXPECT_EQ(ffprobeStream(file, "sample_rate"), "16000");
  EXPECT_EQ(ffprobeStream(file, "channels"), "1");
  EXPECT_NEAR(std::stod(ffprobeStream(file, "duration")), 12.5, 1e-6);
  EXPECT_EQ(log_.count("Saved M4A audio: voice.m4a (200000 samples, 12.5s)"), 1u);

  // 200000 samples do not fill whole 1024-sample frames: 196 frames hold 200704, so at least 704
  // padding samples must be dropped on reading.
  const auto loaded = AudioUtils::loadAudioFile(file);
  ASSERT_TRUE(loaded);
  // The encoder's padding after the last frame is trimmed away.
  ASSERT_EQ(loaded->size(), 200000u);
  // Lag 0 makes this an alignment check too, since encoder delay left in the output would shift
  // the signal and lower the correlation.
  EXPECT_GT(mirel::test::correlation(input, *loaded, 0), 0.99);
  EXPECT_EQ(log_.countContaining("Loaded "), 0u);  // stored form is already 16 kHz mono

  const auto seconds = AudioUtils::audioFileDuration(file);
  ASSERT_TRUE(seconds);
  EXPECT_NEAR(*seconds, 12.5, 1e-6);
}

TEST_F(M4AWritingTest, LengthsAroundTheEncoderFrameSizeSurviveTheRoundTrip) {
  // Three of these sit just below, on and just above one 1024-sample frame; 80001 leaves a single
  // sample for the second five-second block.
  for (std::size_t count : {1u, 1023u, 1024u, 1025u, 80001u}) {
    SCOPED_TRACE(count);
    const auto file = dir_.path() / ("n" + std::to_string(count) + ".m4a");
    AudioUtils::saveAsM4A(voiceLike(count), file);
    const auto loaded = AudioUtils::loadAudioFile(file);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->size(), count);
  }
}

TEST_F(M4AWritingTest, AnEmptyArrayStillMakesAValidFile) {
  const auto file = dir_.path() / "empty.m4a";
  AudioUtils::saveAsM4A({}, file);
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(ffprobeStream(file, "codec_name"), "aac");
  EXPECT_EQ(ffprobeStream(file, "sample_rate"), "16000");
  EXPECT_EQ(folderContents(dir_.path()), (std::vector<std::string>{"empty.m4a"}));
  EXPECT_EQ(log_.count("Saved M4A audio: empty.m4a (0 samples, 0.0s)"), 1u);
  // Read back it is a file of zero frames.
  EXPECT_FALSE(AudioUtils::loadAudioFile(file));
  EXPECT_EQ(log_.count("Audio file is empty: empty.m4a"), 1u);
  // Having no audio makes the load absent, yet the duration is a real 0.0, because the container
  // itself was readable.
  EXPECT_EQ(AudioUtils::audioFileDuration(file), std::optional<double>(0.0));
}

TEST_F(M4AWritingTest, AFailureAfterTheFirstBlockLeavesNeitherTheFileNorATemporary) {
  struct InjectedFailure {};
  const std::vector<float> input = voiceLike(200000);
  const auto fresh = dir_.path() / "fresh.m4a";
  std::size_t calls = 0;
  // Throwing on the first call stops the save after 80000 of 200000 samples, and the caller's own
  // exception type must come through unchanged.
  EXPECT_THROW(AudioUtils::saveAsM4A(input, fresh, [&](std::size_t) { ++calls, throw InjectedFailure{}; }),
               InjectedFailure);
  EXPECT_EQ(calls, 1u);
  EXPECT_TRUE(folderContents(dir_.path()).empty());

  // An older file of the same name stays as it was.
  const auto existing = dir_.path() / "existing.m4a";
  // The old content must survive a save that had already reported a block, so new data may not go
  // straight into the destination.
  mirel::test::writeFile(existing, "previous recording");
  EXPECT_THROW(AudioUtils::saveAsM4A(input, existing, [](std::size_t) { throw InjectedFailure{}; }), InjectedFailure);
  EXPECT_EQ(folderContents(dir_.path()), (std::vector<std::string>{"existing.m4a"}));
  EXPECT_EQ(mirel::test::readFile(existing), "previous recording");
  EXPECT_EQ(log_.countContaining("Saved M4A audio"), 0u);
}

TEST_F(M4AWritingTest, DestinationsThatCannotBeWrittenThrowTheMediaLayersError) {
  const std::vector<float> input = voiceLike(1000);
  EXPECT_THROW(AudioUtils::saveAsM4A(input, dir_.path() / "no-such-folder" / "a.m4a"), platform::media::MediaError);
  try {
    AudioUtils::saveAsM4A(input, dir_.path() / "audio.unknownext");
    ADD_FAILURE() << "an unknown extension has no container";
  } catch (const platform::media::MediaError& e) {
    EXPECT_NE(std::string(e.what()).find("audio.unknownext"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(folderContents(dir_.path()).empty());
}

// Signal-to-noise ratio of `decoded` against `input`, in dB, over the first
// `count` samples of each.
double snrDecibels(const std::vector<float>& input, const std::vector<float>& decoded, std::size_t count) {
  // count must not exceed either length, as nothing is bounds-checked. An error one tenth the size
  // of the signal gives a power ratio of 100, or 20 dB; identical inputs that are not silent
  // divide by zero and give infinity.
  double signal = 0, noise = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double d = static_cast<double>(input[i]) - decoded[i];
    signal += static_cast<double>(input[i]) * input[i];
    noise += d * d;
  }
  return 10.0 * std::log10(signal / noise);
}

// The same samples through the FFmpeg command line's AAC encoder at its
// defaults (what the writer used before it chose a faster coder), decoded by
// the same reader.
std::vector<float> throughDefaultEncoder(const std::vector<float>& input, const std::filesystem::path& folder) {
  const auto raw = folder / "reference.f32";
  const auto encoded = folder / "reference.m4a";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before ffmpeg opens it. The file has no header, so the format, rate and channel count are
  // given on the command line.
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size() * sizeof(float)));
  if (!mirel::test::ffmpeg("-f f32le -ar 16000 -ac 1 -i " + mirel::test::shellQuote(raw) + " -c:a aac " +
                           mirel::test::shellQuote(encoded)))
    return {};
  return AudioUtils::loadAudioFile(encoded).value_or(std::vector<float>{});
}

TEST_F(M4AWritingTest, SpeechDecodesWithinOneDecibelOfTheDefaultEncodersSignalToNoiseRatio) {
  const std::vector<float> clean = mirel::test::speak(
      "The quarterly budget review moves to Friday afternoon. Anna sends the numbers before the meeting, "
      "and we agreed that the release slips by two weeks.");
  ASSERT_GT(clean.size(), 16000u * 5);
  std::vector<float> noisy = clean;  // a quiet room's hiss under the voice
  std::mt19937 random(11);
  std::normal_distribution<float> hiss(0.0f, 0.003f);
  for (float& x : noisy) x += hiss(random);

  const struct {
    const char* name;
    const std::vector<float>& input;
  } cases[] = {{"clean", clean}, {"with room noise", noisy}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir_.path() / "speech.m4a";
    AudioUtils::saveAsM4A(c.input, file);
    EXPECT_EQ(ffprobeStream(file, "codec_name"), "aac");
    EXPECT_EQ(ffprobeStream(file, "sample_rate"), "16000");
    EXPECT_EQ(ffprobeStream(file, "channels"), "1");
    EXPECT_EQ(ffprobeStream(file, "duration_ts"), std::to_string(c.input.size()));
    const auto ours = AudioUtils::loadAudioFile(file);
    ASSERT_TRUE(ours);
    ASSERT_EQ(ours->size(), c.input.size());

    const std::vector<float> reference = throughDefaultEncoder(c.input, dir_.path());
    // The reference may run longer because of padding, but a shorter one would send snrDecibels
    // past its end.
    ASSERT_GE(reference.size(), c.input.size()) << "the reference encode failed";
    const double ourSnr = snrDecibels(c.input, *ours, c.input.size());
    const double referenceSnr = snrDecibels(c.input, reference, c.input.size());
    // A misaligned or broken reference would make the bound meaningless.
    ASSERT_GT(referenceSnr, 15.0);
    // One decibel lower means about 1.26 times the noise power.
    EXPECT_GE(ourSnr, referenceSnr - 1.0) << "ours " << ourSnr << " dB, default encoder " << referenceSnr << " dB";
  }
}

}  // namespace
}  // namespace mirel::audio
