/*
 * Checks the level history behind the waveform and the function that turns levels into points. The
 * history is a ring of 60 slots that signals every change and hands its levels out oldest first.
 * The shape function spreads levels over a width and raises them from the middle line.
 */
#include <gtest/gtest.h>

#include "app/shell/waveform_shape.h"
#include "app/shell/waveform_view.h"

namespace mirel::app {
namespace {

TEST(WaveformView, FillsToSixtyThenOverwritesTheOldest) {
  WaveformView view;
  int changes = 0;
  base::ScopedConnection c = view.changed.connect([&] { ++changes; });
  for (int i = 1; i <= 59; ++i) view.addLevel(static_cast<float>(i));
  EXPECT_FALSE(view.isFull());
  view.addLevel(60);
  // Full means that overwriting has begun, not that 60 levels are held.
  EXPECT_FALSE(view.isFull()) << "the 60th level is appended";
  EXPECT_EQ(view.circularBuffer().size(), 60u);
  EXPECT_EQ(view.orderedLevels().front(), 1.f);
  view.addLevel(61);
  EXPECT_TRUE(view.isFull());
  EXPECT_EQ(view.circularBuffer()[0], 61.f) << "the 61st overwrites slot 0";
  // The write index is also the oldest slot. Reading slots 1 to 59 and then slot 0 gives 2 to 60
  // and then 61.
  EXPECT_EQ(view.writeIndex(), 1u);
  auto ordered = view.orderedLevels();
  ASSERT_EQ(ordered.size(), 60u);
  EXPECT_EQ(ordered.front(), 2.f) << "oldest first: the second level ever added";
  EXPECT_EQ(ordered.back(), 61.f);
  for (std::size_t i = 1; i < ordered.size(); ++i) EXPECT_EQ(ordered[i], ordered[i - 1] + 1);
  // One signal for each level added: 59 + 1 + 1.
  EXPECT_EQ(changes, 61);

  view.clear();
  EXPECT_EQ(changes, 62);
  EXPECT_TRUE(view.orderedLevels().empty());
  EXPECT_FALSE(view.isFull());
  EXPECT_EQ(view.writeIndex(), 0u);
}

TEST(WaveformShape, RisesTenfoldFromTheMiddleCappedAtFullAmplitude) {
  // The overlay's drawing area: 226 x 24, amplitude 8 above the middle (12).
  const double w = 226, h = 24, mid = 12, full = 8;
  struct Case {
    float level;
    double rise;
  };
  // The rise is min(10 x level, 1) x 8: 0.02 gives 1.6, so y is 10.4, and 0.5 is capped at 8, so y
  // is 4.
  const Case cases[] = {{0.f, 0}, {0.05f, full / 2}, {0.1f, full}, {0.5f, full}, {1.f, full}, {0.02f, full / 5}};
  for (const auto& c : cases) {
    auto points = waveformPoints({0.f, c.level}, w, h);
    ASSERT_EQ(points.size(), 2u);
    // The tolerance absorbs float rounding, as 0.05f is not exactly 0.05.
    EXPECT_NEAR(points[1].y, mid - c.rise, 1e-6) << c.level;
    EXPECT_DOUBLE_EQ(points[1].x, w);
  }
}

TEST(WaveformShape, FewerThanTwoLevelsDrawAFlatLineAcrossTheMiddle) {
  const std::vector<WaveformPoint> flat = {{0, 12}, {226, 12}};
  EXPECT_EQ(waveformPoints({}, 226, 24), flat);
  EXPECT_EQ(waveformPoints({1.f}, 226, 24), flat);
}

TEST(WaveformShape, PointsAreSpacedEvenlyOverTheWidth) {
  auto points = waveformPoints(std::vector<float>(60, 0.f), 236, 24);
  ASSERT_EQ(points.size(), 60u);
  EXPECT_DOUBLE_EQ(points[0].x, 0);
  EXPECT_DOUBLE_EQ(points[59].x, 236);
  // 60 points leave 59 gaps, and 236 / 59 is 4.
  EXPECT_DOUBLE_EQ(points[1].x, 4);
}

}  // namespace
}  // namespace mirel::app
