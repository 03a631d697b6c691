/*
 * Checks conversion from any accepted rate and channel count to 16 kHz mono, in two modes.
 * Whole-file conversions are fed through convert() and closed by finish(), which flushes the
 * filter's tail, so their length and phase can be held against exact figures. Stream conversions
 * never flush: they keep the tail back and carry on after finish(), so they are compared with a
 * whole-file result of the same input. Signals are synthetic tones and seeded noise, which gives
 * each expectation a known reference.
 */
#include "platform/audio/audio_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "audio_files/audio_tools.h"

namespace mirel::platform::audio {
namespace {

using mirel::test::correlation;
using mirel::test::sine;

// The length comes from the left channel; the right one must be at least as long.
std::vector<float> interleave(const std::vector<float>& left, const std::vector<float>& right) {
  std::vector<float> out(left.size() * 2);
  for (std::size_t i = 0; i < left.size(); ++i) {
    out[2 * i] = left[i];
    out[2 * i + 1] = right[i];
  }
  return out;
}

// Converts a complete signal, in one call when piece is 0 and otherwise in pieces of that many
// frames. An empty signal skips the loop and goes straight to finish().
std::vector<float> wholeFile(double rate, const std::vector<float>& mono, std::size_t piece = 0) {
  AudioConverter converter(rate, 1, AudioConverter::Mode::wholeFile);
  std::vector<float> out;
  if (piece == 0) piece = mono.size();
  for (std::size_t at = 0; at < mono.size(); at += piece)
    converter.convert(mono.data() + at, std::min(piece, mono.size() - at), out);
  // The filter still holds the last samples; without this call the result would come out short.
  converter.finish(out);
  return out;
}

struct LengthCase {
  double rate;
  std::size_t frames;
  std::size_t expected;
};

// Empty because the cases need no shared state; it only gives the parameterised test its type.
class WholeFileLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(WholeFileLength, IsExactlyTheFloorOfTheRateRatioTimesTheFrames) {
  const LengthCase c = GetParam();
  const std::vector<float> input = sine(440.0, c.rate, c.frames);
  EXPECT_EQ(wholeFile(c.rate, input).size(), c.expected);
  // Fed in odd pieces the total is the same.
  EXPECT_EQ(wholeFile(c.rate, input, 777).size(), c.expected);
}

// Expected is floor(frames * 16000 / rate): 1000 frames at 44,100 Hz give 362.8 and so 362, 5
// frames at 96,000 Hz give 0.83 and so none. The last case has a fractional rate: 15999.8 becomes
// 15999, where a rate rounded down to 44,100 would give 16,000.
INSTANTIATE_TEST_SUITE_P(Rates, WholeFileLength,
                         ::testing::Values(LengthCase{48000, 48000, 16000}, LengthCase{44100, 44100, 16000},
                                           LengthCase{44100, 1000, 362}, LengthCase{22050, 7, 5},
                                           LengthCase{8000, 100, 200}, LengthCase{96000, 5, 0},
                                           LengthCase{48000, 3, 1}, LengthCase{16000, 123, 123},
                                           LengthCase{11025, 1, 1}, LengthCase{48000, 1440000, 480000},
                                           LengthCase{44100.5, 44100, 15999}));

TEST(AudioConverterTest, ResamplesATonePreservingItsPhaseAndLevel) {
  for (double rate : {48000.0, 44100.0, 8000.0, 22050.0}) {
    SCOPED_TRACE(rate);
    // As many frames as the rate is one second, hence 16,000 samples for each rate.
    const std::vector<float> out = wholeFile(rate, sine(440.0, rate, static_cast<std::size_t>(rate)));
    const std::vector<float> expected = sine(440.0, 16000.0, out.size());
    ASSERT_EQ(out.size(), 16000u);
    // Away from the edges, where the filter rings in and out, the output is the
    // same tone at the same phase: no delay is left in the whole-file result.
    double worst = 0;
    for (std::size_t i = 200; i < out.size() - 200; ++i) worst = std::max(worst, std::fabs(double(out[i]) - expected[i]));
    EXPECT_LT(worst, 2e-3);
  }
}

TEST(AudioConverterTest, KeepsOnlyTheFirstChannelBeforeResampling) {
  const std::size_t frames = 48000;
  // A fixed seed makes the noise the same in every run.
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  std::vector<float> left = sine(1000.0, 48000, frames), right(frames);
  for (float& x : right) x = noise(random);

  for (auto mode : {AudioConverter::Mode::wholeFile, AudioConverter::Mode::stream}) {
    AudioConverter stereo(48000, 2, mode), mono(48000, 1, mode);
    const std::vector<float> both = interleave(left, right);
    std::vector<float> fromStereo = stereo.convert(both.data(), frames);
    std::vector<float> fromLeft = mono.convert(left.data(), frames);
    stereo.finish(fromStereo);
    mono.finish(fromLeft);
    // Same resampler, same mono input: identical, the right channel leaves no trace.
    EXPECT_EQ(fromStereo, fromLeft);
  }

  AudioConverter rightOnly(48000, 2, AudioConverter::Mode::wholeFile);
  const std::vector<float> silentLeft(frames, 0.0f);
  const std::vector<float> quietBoth = interleave(silentLeft, right);
  std::vector<float> out = rightOnly.convert(quietBoth.data(), frames);
  rightOnly.finish(out);
  EXPECT_EQ(out.size(), 16000u);
  // Exactly zero, not just small: even a trace of the right channel's noise would show.
  EXPECT_EQ(mirel::test::rms(out.data(), out.size()), 0.0);
}

TEST(AudioConverterTest, ThreeChannelsOfSixteenKilohertzPassChannelZeroThroughUnchanged) {
  // The 9s lie far outside the normal range, so mixing in channel 1 or 2 could not go unnoticed.
  const std::vector<float> frames = {0.1f, 9, 9, 0.2f, 9, 9, -0.3f, 9, 9};
  for (auto mode : {AudioConverter::Mode::wholeFile, AudioConverter::Mode::stream}) {
    AudioConverter converter(16000, 3, mode);
    std::vector<float> out = converter.convert(frames.data(), 3);
    converter.finish(out);
    EXPECT_EQ(out, (std::vector<float>{0.1f, 0.2f, -0.3f}));
    // Equal rates need no filter, so nothing is held back, and stream mode returns all three
    // samples as well.
    EXPECT_EQ(converter.delay(), 0.0);
  }
}

TEST(AudioConverterTest, StreamBlocksJoinIntoTheWholeFileConversionWithoutGapsOrRepeats) {
  for (double rate : {48000.0, 44100.0}) {
    SCOPED_TRACE(rate);
    const std::size_t frames = static_cast<std::size_t>(rate) * 2;
    std::vector<float> input = sine(523.25, rate, frames, 0.4f);
    // A second, beating tone makes any slip at a block edge visible.
    const std::vector<float> second = sine(97.0, rate, frames, 0.3f);
    for (std::size_t i = 0; i < frames; ++i) input[i] += second[i];
    const std::vector<float> reference = wholeFile(rate, input);

    AudioConverter stream(rate, 1, AudioConverter::Mode::stream);
    std::vector<float> streamed;
    // Blocks of 1024 do not divide the input evenly: 96,000 frames make 93 full blocks and one of
    // 768, hence the min.
    for (std::size_t at = 0; at < frames; at += 1024) {
      stream.convert(input.data() + at, std::min<std::size_t>(1024, frames - at), streamed);
    }
    // The resampler holds back its filter delay instead of flushing.
    const long held = static_cast<long>(reference.size()) - static_cast<long>(streamed.size());
    EXPECT_GE(held, 0);
    // The tolerance of two samples leaves room for rounding, as delay() need not be a whole number
    // while the two lengths are.
    EXPECT_NEAR(static_cast<double>(held), stream.delay(), 2.0);
    EXPECT_TRUE(stream.finish().empty());

    // Aligned by the resampler's delay (soxr already compensates it, so the
    // best lag is 0), every streamed sample matches the whole-file result.
    long bestLag = 0;
    // Below any possible correlation, so the first lag tried always replaces it.
    double best = -2;
    for (long lag = -8; lag <= 8; ++lag) {
      const double c = correlation(streamed, reference, lag);
      if (c > best) best = c, bestLag = lag;
    }
    EXPECT_EQ(bestLag, 0);
    double worst = 0;
    for (std::size_t i = 0; i < streamed.size(); ++i)
      worst = std::max(worst, std::fabs(double(streamed[i]) - reference[i + static_cast<std::size_t>(bestLag)]));
    EXPECT_LT(worst, 1e-3);
  }
}

TEST(AudioConverterTest, StreamFinishKeepsTheStateSoCaptureCanGoOn) {
  const std::vector<float> input = sine(300.0, 48000, 48000);
  AudioConverter once(48000, 1, AudioConverter::Mode::stream);
  std::vector<float> continuous = once.convert(input.data(), input.size());

  AudioConverter paused(48000, 1, AudioConverter::Mode::stream);
  std::vector<float> pieces = paused.convert(input.data(), 24000);
  // The pause falls halfway through the signal. Had finish() flushed or reset the filter, the
  // samples after it would differ and the exact comparison below would fail.
  EXPECT_TRUE(paused.finish().empty());
  paused.convert(input.data() + 24000, 24000, pieces);
  EXPECT_EQ(pieces, continuous);
}

TEST(AudioConverterTest, WholeFileModeRefusesInputAfterFinish) {
  AudioConverter converter(48000, 1, AudioConverter::Mode::wholeFile);
  const std::vector<float> input(480, 0.1f);
  std::vector<float> out = converter.convert(input.data(), input.size());
  converter.finish(out);
  // 480 frames at 48 kHz are 10 ms, or 160 samples.
  EXPECT_EQ(out.size(), 160u);
  EXPECT_EQ(converter.samplesOut(), 160u);
  // A second finish is allowed and adds nothing; only further input is refused, since the tail has
  // already been flushed.
  EXPECT_TRUE(converter.finish().empty());
  EXPECT_THROW(converter.convert(input.data(), input.size()), std::logic_error);
}

TEST(AudioConverterTest, RejectsRatesAndChannelCountsItCannotServe) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN needs its own case because every ordered comparison with it is false, so a test for rates
  // of zero or less would let it through. Infinity passes such a test too.
  for (double rate : {0.0, -16000.0, nan, inf}) {
    SCOPED_TRACE(rate);
    EXPECT_THROW(AudioConverter(rate, 1, AudioConverter::Mode::stream), std::invalid_argument);
  }
  EXPECT_THROW(AudioConverter(48000, 0, AudioConverter::Mode::wholeFile), std::invalid_argument);
}

}  // namespace
}  // namespace mirel::platform::audio
