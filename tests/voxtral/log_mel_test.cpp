/*
 * Checks the log-mel front end against stored reference arrays, and its streaming form against its
 * batch form. Windows are 400 samples long and advance by 160, and each frame has 128 bands. A
 * streaming call takes new samples with the tail of the call before, and returns the frames that
 * fit plus the next tail, so the tests thread that tail from call to call. MLX evaluates lazily,
 * which is why results are evaluated before their values are read.
 */
#include "voxtral/log_mel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

#include "ml/runtime.h"
#include "mlx/io.h"
#include "mlx/ops.h"
#include "mlx/transforms.h"

namespace mirel::voxtral {
namespace {

namespace mx = mlx::core;

const std::string kFixtures = MIREL_VOXTRAL_FIXTURES;

class VoxtralLogMel : public ::testing::Test {
 protected:
  // Runs before every test, so the tolerances below are measured on the same kind of device
  // throughout.
  void SetUp() override { ml::useCpuDevice(); }
};

mx::array fixture(const std::string& name) {
  mx::array a = mx::load(kFixtures + "/" + name);
  mx::eval(a);
  return a;
}

std::vector<float> toVector(const mx::array& a) {
  // data() exposes the raw buffer, so the array is first made flat, float32 and evaluated.
  // Flattening is row by row: element (k, n) of a basis with 400 columns lands at k * 400 + n.
  mx::array c = mx::astype(mx::flatten(a), mx::float32);
  mx::eval(c);
  return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

float worstDifference(const mx::array& a, const mx::array& b) {
  // MLX refuses a maximum over no elements, and inputs shorter than one hop give zero frames. The
  // subtraction below broadcasts, so shapes have to be checked apart from this value.
  if (a.size() == 0) return 0.0f;
  return mx::max(mx::abs(mx::subtract(a, b))).item<float>();
}

// Seeded noise plus a weaker tone. Float32 products round differently for
// different frame counts, and a cell far below its frame's energy carries that
// rounding (a strong tone puts some cells 1e-5 apart); noise keeps every band
// near the frame's level, so what differs is the framing alone.
std::vector<float> signal(std::size_t n, unsigned seed = 5) {
  // The same length and seed give the same samples again, so a test may call signal() twice and
  // compare the results.
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = 0.05f * std::sin(0.17f * static_cast<float>(i)) + noise(rng);
  return s;
}

TEST_F(VoxtralLogMel, ConstantsMatchTheReference) {
  const mx::array window = voxtralHannWindow();
  ASSERT_EQ(window.shape(), (mx::Shape{400}));
  EXPECT_EQ(mx::slice(window, {0}, {1}).item<float>(), 0.0f);
  // The exact 1 at sample 200 marks a periodic window: 0.5 * (1 - cos(2π * 200 / 400)) = 1. A
  // symmetric one would peak between samples 199 and 200.
  EXPECT_EQ(mx::slice(window, {200}, {201}).item<float>(), 1.0f);
  EXPECT_LT(worstDifference(window, fixture("hann_window.npy")), 1e-6f);

  const mx::array filters = voxtralMelFilters();
  // A 400-point real transform has 400 / 2 + 1 = 201 distinct bins.
  ASSERT_EQ(filters.shape(), (mx::Shape{128, 201}));
  EXPECT_LT(worstDifference(filters, fixture("mel_filters.npy")), 1e-6f);

  const auto& [cosine, sine] = voxtralDFTBasis();
  ASSERT_EQ(cosine.shape(), (mx::Shape{201, 400}));
  ASSERT_EQ(sine.shape(), (mx::Shape{201, 400}));
  // Bin 0 is all ones and zeros.
  const auto c = toVector(cosine), s = toVector(sine);
  for (int n = 0; n < 400; ++n) {
    EXPECT_EQ(c[static_cast<std::size_t>(n)], 1.0f);
    // The sine part carries a minus sign, hence -0; the comparison itself treats -0 and 0 as
    // equal.
    EXPECT_EQ(s[static_cast<std::size_t>(n)], -0.0f);
  }
  EXPECT_NEAR(c[200 * 400 + 1], -1.0f, 1e-6f);  // bin 200, sample 1: cos(-π)
  EXPECT_NEAR(s[50 * 400 + 2], -1.0f, 1e-6f);   // bin 50, sample 2: sin(-π/2)
}

TEST_F(VoxtralLogMel, BatchFormMatchesTheReference) {
  for (const int n : {0, 159, 160, 1280, 16037}) {
    const mx::array input = fixture("mel_input_" + std::to_string(n) + ".npy");
    const mx::array expected = fixture("mel_" + std::to_string(n) + ".npy");
    const std::vector<float> samples = toVector(input);
    ASSERT_EQ(samples.size(), static_cast<std::size_t>(n));
    mx::array mel = voxtralLogMel(samples);
    mx::eval(mel);
    // Integer division: 159 samples give no frame, 160 give one, and 16037 give 100 with the last
    // 37 adding none.
    ASSERT_EQ(mel.shape(), (mx::Shape{128, n / 160})) << n;
    ASSERT_EQ(mel.shape(), expected.shape()) << n;
    EXPECT_LT(worstDifference(mel, expected), 1e-4f) << n << " samples";
  }
}

TEST_F(VoxtralLogMel, FrameCountsAndSilence) {
  const std::pair<int, int> counts[] = {{0, 0}, {159, 0}, {160, 1}, {319, 1}, {1280, 8}, {48000, 300}};
  for (const auto& [samples, frames] : counts)
    EXPECT_EQ(voxtralLogMel(signal(static_cast<std::size_t>(samples))).shape(), (mx::Shape{128, frames})) << samples;

  mx::array silent = voxtralLogMel(std::vector<float>(4000, 0.0f));
  mx::eval(silent);
  // Digital silence rests on a finite floor instead of the minus infinity of log 0. -0.625 is
  // -5/8, exact in binary, so no tolerance is needed.
  EXPECT_EQ(mx::min(silent).item<float>(), -0.625f);
  EXPECT_EQ(mx::max(silent).item<float>(), -0.625f);
  EXPECT_EQ(silent.dtype(), mx::float32);
}

TEST_F(VoxtralLogMel, PadAudio) {
  const std::vector<float> thousand = signal(1000);
  const auto padded = voxtralPadAudio(thousand, 32, 17);
  // Both counts are in units of 1,280 samples: 32 units before, 17 after, and 280 zeros that fill
  // 1,000 up to one whole unit.
  ASSERT_EQ(padded.size(), 64000u);  // 40,960 + 1,000 + 280 + 21,760
  for (std::size_t i = 0; i < padded.size(); ++i) {
    const bool inside = i >= 40960 && i < 41960;
    ASSERT_EQ(padded[i], inside ? thousand[i - 40960] : 0.0f) << i;
  }
  EXPECT_EQ(voxtralPadAudio(signal(1280), 0, 0), signal(1280));  // no alignment zeros
  // 1281 samples round up to two units, and the one on the left makes three.
  EXPECT_EQ(voxtralPadAudio(signal(1281), 1, 0).size(), 1280u * 3);
  EXPECT_TRUE(voxtralPadAudio({}, 0, 0).empty());
  EXPECT_EQ(voxtralPadAudio({}, 1, 2).size(), 1280u * 3);

  // Negative counts, and totals too large to build. INT64_MAX / 1280 still fits when multiplied
  // back, 767 below the limit; adding the 1,280 samples of the filled-up signal is what would
  // overflow. The last pair fits 64 bits but asks for over 2.5 billion samples.
  for (const auto& [left, right] : {std::pair<std::int64_t, std::int64_t>{-1, 17}, {32, -3}, {INT64_MAX, 0},
                                    {0, INT64_MAX / 1280}, {1'000'000, 1'000'000}}) {
    try {
      voxtralPadAudio(thousand, left, right);
      ADD_FAILURE() << left << ", " << right << " did not throw";
    } catch (const std::invalid_argument& e) {
      // The message must quote the offending count: the left one when it is negative or huge,
      // otherwise the right. For {32, -3} that is -3.
      const std::string named = std::to_string(left < 0 || left > 1'000'000'000 ? left : right);
      EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
    }
  }
}

TEST_F(VoxtralLogMel, StreamingStartAndTail) {
  // 40 samples: the 200 leading zeros and the samples are kept, no frame yet.
  const std::vector<float> first = signal(40);
  // No tail means the start of a stream, which is when the 200 zeros are put in front; later calls
  // pass the returned tail and get none.
  auto a = voxtralStreamingLogMel(first, std::nullopt);
  EXPECT_EQ(a.mel.shape(), (mx::Shape{128, 0}));
  ASSERT_EQ(a.tail.size(), 240u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(a.tail[static_cast<std::size_t>(i)], 0.0f);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), a.tail.begin() + 200));

  const std::vector<float> second = signal(160, 9);
  auto b = voxtralStreamingLogMel(second, a.tail);
  // 240 kept and 160 new samples make exactly one window of 400. The buffer then advances by 160,
  // which leaves 240 again.
  EXPECT_EQ(b.mel.shape(), (mx::Shape{128, 1}));
  std::vector<float> buffer = a.tail;
  buffer.insert(buffer.end(), second.begin(), second.end());
  EXPECT_EQ(b.tail, std::vector<float>(buffer.end() - 240, buffer.end()));

  // The stream's first call: 41,160 samples buffered, 255 frames, 360 left.
  auto start = voxtralStreamingLogMel(std::vector<float>(40960, 0.0f), std::nullopt);
  mx::eval(start.mel);
  // (41160 - 400) / 160 rounds down to 254, plus the first window makes 255; 41160 - 255 * 160 =
  // 360 samples stay.
  EXPECT_EQ(start.mel.shape(), (mx::Shape{128, 255}));
  EXPECT_EQ(start.tail.size(), 360u);
  EXPECT_EQ(mx::max(start.mel).item<float>(), -0.625f);

  // 241 to 399 buffered samples: no window fits, nothing is read past the
  // end, the whole buffer waits; 400 give the first frame.
  struct Buffered {
    std::optional<std::vector<float>> tail;
    std::size_t added, frames, kept;
  };
  // With B samples buffered, B below 400 gives no frame and keeps all; otherwise there are (B -
  // 400) / 160 + 1 frames, rounded down, each using up 160. So 360 + 360 = 720 gives 3 frames and
  // keeps 240, while 360 + 199 = 559 gives 1 and keeps 399.
  const Buffered cases[] = {
      {std::nullopt, 41, 0, 241},      {std::nullopt, 150, 0, 350},       {std::nullopt, 199, 0, 399},
      {std::nullopt, 200, 1, 240},     {std::vector<float>(240, 0.5f), 1, 0, 241},
      {std::vector<float>(240, 0.5f), 159, 0, 399}, {std::vector<float>(300, 0.5f), 99, 0, 399},
      {std::vector<float>(300, 0.5f), 100, 1, 240}, {std::vector<float>(399, 0.5f), 1, 1, 240},
      {std::vector<float>(399, 0.5f), 0, 0, 399},   {std::vector<float>(360, 0.5f), 199, 1, 399},
      {std::vector<float>(360, 0.5f), 360, 3, 240},
  };
  for (const auto& c : cases) {
    const std::vector<float> added = signal(c.added);
    auto step = voxtralStreamingLogMel(added, c.tail);
    mx::eval(step.mel);
    EXPECT_EQ(step.mel.shape(), (mx::Shape{128, static_cast<int>(c.frames)})) << c.added;
    ASSERT_EQ(step.tail.size(), c.kept) << c.added;
    // The tail may be longer than the new samples, when older ones still wait, or shorter, when
    // frames used some up. Only the common end is compared; with nothing added it is empty and
    // passes.
    const std::size_t last = std::min(added.size(), step.tail.size());
    EXPECT_TRUE(std::equal(added.end() - static_cast<std::ptrdiff_t>(last), added.end(),
                           step.tail.end() - static_cast<std::ptrdiff_t>(last)))
        << c.added;
  }
}

// Frames of the whole signal by the batch form, against any way of splitting
// it into streaming calls.
TEST_F(VoxtralLogMel, StreamingFramesDoNotDependOnTheSplit) {
  const std::vector<float> whole = signal(48000, 21);  // 3 s
  mx::array batch = voxtralLogMel(whole);
  mx::eval(batch);

  struct Split {
    const char* name;
    std::vector<std::size_t> sizes;  // repeated until the signal ends
  };
  // Sizes below and above the 160 hop and the 400 window, and ones that divide neither, so that
  // frame borders fall at many places within a call.
  const Split splits[] = {
      {"2 x 1280 then the rest", {1280, 1280, 45440}},
      {"1600s", {1600}},
      {"1000s", {1000}},
      {"333s", {333}},
      {"single samples", {1}},
      {"remainders of 241-399", {41, 160, 99, 1, 158, 160, 320, 7}},
      {"one call", {48000}},
      {"40960 then 1280s", {40960, 1280}},
  };
  for (const auto& split : splits) {
    std::optional<std::vector<float>> tail;
    std::vector<mx::array> parts;
    std::size_t at = 0, k = 0;
    while (at < whole.size()) {
      const std::size_t wanted = split.sizes[k % split.sizes.size()];
      const std::size_t n = std::min(wanted, whole.size() - at);
      auto step = voxtralStreamingLogMel(std::span<const float>(whole).subspan(at, n), tail);
      // Until the first frame the tail is everything so far, 200 zeros included; after it at least
      // 400 - 160 = 240 samples remain, since the next window overlaps the last.
      ASSERT_GE(step.tail.size(), std::min<std::size_t>(240, 200 + at + n)) << split.name;
      ASSERT_LT(step.tail.size(), 400u) << split.name;
      // Many calls finish no frame, above all with single samples; their empty arrays are left out
      // of the join.
      if (step.mel.shape(1) > 0) parts.push_back(step.mel);
      tail = std::move(step.tail);
      at += n;
      ++k;
    }
    mx::array streamed = mx::concatenate(parts, 1);
    mx::eval(streamed);
    // Streaming has no right padding: (48000 + 200 - 400) / 160 + 1 = 299 frames.
    ASSERT_EQ(streamed.shape(), (mx::Shape{128, 299})) << split.name;
    // The batch form has 300 frames here; its last one reaches into padding on the right that a
    // stream never adds, so it is cut off.
    const mx::array prefix = mx::slice(batch, {0, 0}, {128, 299});
    EXPECT_LT(worstDifference(streamed, prefix), 1e-5f) << split.name;
  }
}

}  // namespace
}  // namespace mirel::voxtral
