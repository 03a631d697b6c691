// The sampling rules on hand-made logits: language mask, repetition penalty,
// repeat guard, greedy and seeded draws.
#include "voxtral/voxtral_sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ml/runtime.h"

namespace mirel::voxtral {
namespace {

// Each test builds a small row of logits and lets applyVoxtralRules change it in place, given the
// earlier tokens and a set of limits. Where a token is chosen, pickVoxtralToken then reads the
// row, taking the largest logit or drawing with a seeded VoxtralRandom. The limits are, in order,
// the penalty, the window of recent tokens, the repeat threshold and an optional mask. A mask
// holds 0 for allowed ids and minus infinity for the others, and such an id must never be picked.
constexpr float kInf = std::numeric_limits<float>::infinity();

struct PenaltyCase {
  const char* name;
  float penalty;
  std::vector<std::int32_t> previous;
  std::vector<float> logits;
  std::vector<float> expected;  // NaN: blocked (logit + blocking bias)
};

class VoxtralSamplingTest : public ::testing::Test {
 protected:
  void SetUp() override { ml::useCpuDevice(); }
};

TEST_F(VoxtralSamplingTest, PenaltyAndGuardTable) {
  // A blocked value depends on its own logit, so the table holds a marker instead of a number. NaN
  // is unequal even to itself, hence the std::isnan test in the loop.
  const float blocked = std::numeric_limits<float>::quiet_NaN();
  // Both directions of the penalty lower a logit: 2.6 / 1.3 is 2.0 and -1.0 * 1.3 is -1.3. A token
  // seen five times is still divided once.
  const PenaltyCase cases[] = {
      {"positive divided, negative multiplied", 1.3f, {0, 1}, {2.6f, -1.0f, 0.5f}, {2.0f, -1.3f, 0.5f}},
      {"five times in the window, penalised once", 1.3f, {0, 1, 0, 1, 0, 1, 0, 1, 0}, {2.6f, 1.0f}, {2.0f, 1.0f / 1.3f}},
      {"a blocked token loses its penalty", 1.3f, {0, 0, 0, 0, 0}, {2.6f, 1.0f}, {blocked, 1.0f}},
      {"zero stays", 1.3f, {0}, {0.0f, 1.0f}, {0.0f, 1.0f}},
      {"ids outside the vocabulary ignored", 1.3f, {7, -1}, {1.0f, 2.0f}, {1.0f, 2.0f}},
      {"1.0 and three tokens: untouched", 1.0f, {0, 0, 0}, {2.0f, 1.0f}, {2.0f, 1.0f}},
      {"1.0 and four equal tokens: below threshold 2", 1.0f, {0, 0, 0, 0}, {2.0f, 1.0f}, {2.0f, 1.0f}},
      {"1.0 and five equal tokens: blocked", 1.0f, {0, 0, 0, 0, 0}, {2.0f, 1.0f}, {blocked, 1.0f}},
      {"alternating never blocked", 1.0f, {0, 1, 0, 1, 0, 1}, {2.0f, 1.0f}, {2.0f, 1.0f}},
      {"the last run decides", 1.0f, {1, 0, 1, 0, 0, 0, 0, 0}, {2.0f, 1.0f}, {blocked, 1.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> row = c.logits;
    // The window of 30 is longer than every history in the table, so all tokens count. The row is
    // a copy because c.logits is needed afterwards: a blocked token must equal its original logit
    // plus the bias, 2.6 and not the penalised 2.0.
    applyVoxtralRules(row, c.previous, {c.penalty, 30, 2, nullptr});
    ASSERT_EQ(row.size(), c.expected.size());
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (std::isnan(c.expected[i]))
        EXPECT_FLOAT_EQ(row[i], c.logits[i] + kVoxtralBlockingBias) << i;
      else
        EXPECT_NEAR(row[i], c.expected[i], 1e-6) << i;
    }
  }
}

TEST_F(VoxtralSamplingTest, WindowAndThresholdLimits) {
  // Token 0 fell out of a window of 2.
  std::vector<float> row = {2.6f, 2.6f, 2.6f};
  // The window keeps the newest two tokens, 1 and 2, so these drop to 2.6 / 1.3 = 2.0 while token
  // 0 keeps 2.6.
  applyVoxtralRules(row, std::vector<std::int32_t>{0, 1, 2}, {1.3f, 2, 2, nullptr});
  EXPECT_FLOAT_EQ(row[0], 2.6f);
  EXPECT_NEAR(row[1], 2.0f, 1e-6);
  EXPECT_NEAR(row[2], 2.0f, 1e-6);

  // Threshold 0 blocks the last token from four tokens on, whatever they are.
  for (std::size_t n : {3u, 4u, 6u}) {
    std::vector<std::int32_t> previous;
    // The ids cycle through 0, 1, 2, so neighbours always differ and no real repeat exists. With
    // four tokens the last one is 0, with three or six it is 2.
    for (std::size_t i = 0; i < n; ++i) previous.push_back(static_cast<std::int32_t>(i % 3));
    std::vector<float> logits = {1.0f, 1.0f, 1.0f};
    applyVoxtralRules(logits, previous, {1.0f, 30, 0, nullptr});
    // The penalty of 1.0 changes nothing, so only the blocking bias can push a logit of 1.0 below
    // -1e8.
    EXPECT_EQ(logits[previous.back()] < -1e8f, n >= 4) << n;
  }
}

TEST_F(VoxtralSamplingTest, MaskedWindowTokenStaysMaskedWithoutNaN) {
  const std::vector<float> mask = {0.0f, -kInf, 0.0f};
  std::vector<float> row = {1.0f, 5.0f, 0.5f};
  // Token 1 meets the penalty, the repeat guard and the mask at once. Subtracting minus infinity
  // from itself gives NaN, so the order and form of these steps matter.
  applyVoxtralRules(row, std::vector<std::int32_t>{1, 1, 1, 1, 1}, {1.3f, 30, 2, &mask});
  EXPECT_TRUE(std::isinf(row[1]) && row[1] < 0) << row[1];
  for (float v : row) EXPECT_FALSE(std::isnan(v));
  VoxtralRandom random(1);
  EXPECT_EQ(pickVoxtralToken(row, 0.0f, random), 0);
  for (int i = 0; i < 50; ++i) EXPECT_NE(pickVoxtralToken(row, 0.7f, random), 1);
}

TEST_F(VoxtralSamplingTest, GreedyAtOrBelowZeroAndSeededDrawsAvoidMaskedIds) {
  const std::vector<float> row = {0.1f, 3.0f, -kInf, 2.9f, -kInf};
  VoxtralRandom random(7);
  EXPECT_EQ(pickVoxtralToken(row, 0.0f, random), 1);
  EXPECT_EQ(pickVoxtralToken(row, -1.0f, random), 1);
  std::vector<int> counts(row.size());
  // 2.9 is close enough to 3.0 that 200 draws should reach both ids, while the two masked ids must
  // stay at zero.
  for (int i = 0; i < 200; ++i) ++counts[pickVoxtralToken(row, 0.7f, random)];
  EXPECT_EQ(counts[2] + counts[4], 0);
  EXPECT_GT(counts[1], 0);
  EXPECT_GT(counts[3], 0) << "a draw, not the argmax";
  // The same seed draws the same ids.
  VoxtralRandom a(3), b(3);
  // Each generator has its own state and advances by one draw per round, so the sequences are
  // compared step by step.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(pickVoxtralToken(row, 0.7f, a), pickVoxtralToken(row, 0.7f, b));
}

TEST_F(VoxtralSamplingTest, LanguageCodesAndTheMask) {
  // The codes are matched exactly: "EN" fails on case, and "english" is not a code. "auto" counts
  // as Latin.
  for (const char* on : {"auto", "en", "la", "fr", "vi"}) EXPECT_TRUE(isLatinScriptLanguage(on)) << on;
  for (const char* off : {"ja", "ru", "zh", "EN", "", "english"}) EXPECT_FALSE(isLatinScriptLanguage(off)) << off;

  const std::vector<std::int32_t> latin = {5, 7, 12};
  // The size is 10 and the first 3 ids are allowed whatever the list says. From the list 5 and 7
  // are added, while 12 lies beyond the end and must not be written.
  const auto mask = buildLatinFilterMask(10, 3, latin);
  ASSERT_EQ(mask.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    const bool allowed = i < 3 || i == 5 || i == 7;
    EXPECT_EQ(mask[i], allowed ? 0.0f : -kInf) << i;
  }
  // Here the size is smaller than the always allowed range, so the mask stops at two entries.
  EXPECT_EQ(buildLatinFilterMask(2, 3, latin), (std::vector<float>{0.0f, 0.0f}));
}

}  // namespace
}  // namespace mirel::voxtral
