#include "whisper/logit_filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace mirel::whisper {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Text 0..4, end of text 5, control 6..11, timestamps 12..19.
SpecialTokens smallSpecials() {
  SpecialTokens s;
  s.endOfText = 5;
  s.startOfTranscript = 6;
  s.translate = 7;
  s.transcribe = 8;
  s.startOfPrevious = 9;
  s.noSpeech = 10;
  s.noTimestamps = 11;
  s.timestampBegin = 12;
  return s;
}

// Which ids survive the rules, for flat logits after `sampled` (initial token 6).
std::set<int> allowedAfter(const std::vector<int>& sampled, const LogitRules& base = {}) {
  LogitRules rules = base;
  rules.sampleBegin = 1;
  std::vector<int> tokens{6};
  tokens.insert(tokens.end(), sampled.begin(), sampled.end());
  std::vector<float> logits(20, 0.0f);
  // Text and end of text ahead so the "timestamps are likelier" rule stays out of the way.
  for (int i = 0; i <= 5; ++i) logits[static_cast<std::size_t>(i)] = 5.0f;
  applyLogitRules(logits, tokens, rules, smallSpecials());
  std::set<int> allowed;
  for (int i = 0; i < 20; ++i)
    if (logits[static_cast<std::size_t>(i)] > -kInf) allowed.insert(i);
  return allowed;
}

std::set<int> range(int from, int to) {
  std::set<int> s;
  for (int i = from; i < to; ++i) s.insert(i);
  return s;
}

std::set<int> join(std::set<int> a, const std::set<int>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

TEST(WhisperLogitRules, TimestampGrammar) {
  struct Case {
    const char* name;
    std::vector<int> sampled;
    std::set<int> allowed;
  };
  const std::set<int> control = range(6, 12);
  const Case cases[] = {
      {"window starts with a timestamp", {}, range(12, 20)},
      {"text follows the first timestamp", {13}, join(join(range(0, 6), control), {})},
      {"text, then no earlier timestamp", {13, 1}, join(join(range(0, 6), control), range(14, 20))},
      {"a segment closes: the pair's second timestamp may repeat", {13, 1, 15}, join(range(5, 11), range(15, 20))},
      {"after a pair, text", {13, 1, 15, 15}, range(0, 11)},
  };
  for (const auto& c : cases) {
    // <|notimestamps|> (11) is never allowed while timestamps are on.
    std::set<int> expected = c.allowed;
    expected.erase(11);
    EXPECT_EQ(allowedAfter(c.sampled), expected) << c.name;
  }
}

TEST(WhisperLogitRules, GivenWordsAreReadAsSampled) {
  // After <|startoftranscript|> (6), the given words 0 and 1, then `sampled`.
  const auto allowed = [](const std::vector<int>& sampled) {
    LogitRules rules;
    rules.sampleBegin = 3;
    rules.textBegin = 1;
    std::vector<int> tokens{6, 0, 1};
    tokens.insert(tokens.end(), sampled.begin(), sampled.end());
    std::vector<float> logits(20, 0.0f);
    for (int i = 0; i <= 5; ++i) logits[static_cast<std::size_t>(i)] = 5.0f;
    applyLogitRules(logits, tokens, rules, smallSpecials());
    std::set<int> out;
    for (int i = 0; i < 20; ++i)
      if (logits[static_cast<std::size_t>(i)] > -kInf) out.insert(i);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<int> sampled;
    std::set<int> allowed;
  };
  const Case cases[] = {
      // Not the start of a window: the segment they open may go on.
      {"the given words' segment goes on, or closes", {}, join(range(0, 11), range(12, 20))},
      {"a timestamp after them closes it: a pair or the end", {14}, join(range(5, 11), range(14, 20))},
      {"after the pair, text", {14, 14}, range(0, 11)},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(c.sampled), c.allowed) << c.name;
  // Without textBegin the same tokens are a window's first: a timestamp.
  EXPECT_EQ(allowedAfter({}), range(12, 20));
}

TEST(WhisperLogitRules, InitialTimestampLimitSuppressionAndBlank) {
  LogitRules limit;
  limit.maxInitialTimestampIndex = 2;
  EXPECT_EQ(allowedAfter({}, limit), range(12, 15));

  LogitRules suppress;
  suppress.suppressed = {6, 7, 8, 9, 10, 2};
  EXPECT_EQ(allowedAfter({13}, suppress), (std::set<int>{0, 1, 3, 4, 5}));

  LogitRules blank;
  blank.timestamps = false;
  blank.blank = {3, 5};
  blank.suppressed = {11};
  EXPECT_EQ(allowedAfter({}, blank), (join(range(0, 3), join({4}, join(range(6, 11), range(12, 20))))));
  EXPECT_EQ(allowedAfter({1}, blank).count(3), 1u);  // blank only matters first
}

TEST(WhisperLogitRules, LikelierTimestampsWin) {
  std::vector<float> logits(20, 0.0f);
  logits[0] = 1.0f;  // best single token, but the 6 timestamps still allowed outweigh it together
  LogitRules rules;
  rules.sampleBegin = 1;
  applyLogitRules(logits, {6, 13, 1}, rules, smallSpecials());
  for (int i = 0; i < 12; ++i) EXPECT_EQ(logits[static_cast<std::size_t>(i)], -kInf) << i;
  EXPECT_EQ(argmax(logits), 14);
}

TEST(WhisperSampling, TopKNeverLeavesTheBest) {
  std::vector<float> logits{1.0f, 3.0f, 2.9f, -kInf, 2.8f, 2.7f, 2.6f, 2.5f, 2.4f, 0.5f};
  std::mt19937_64 rng(42);
  std::set<int> seen;
  for (int i = 0; i < 5000; ++i) seen.insert(sampleTopK(logits, 1.0f, 5, rng));
  EXPECT_EQ(seen, (std::set<int>{1, 2, 4, 5, 6}));
  // Without a cap every finite id can come up, -inf never.
  seen.clear();
  for (int i = 0; i < 20000; ++i) seen.insert(sampleTopK(logits, 2.0f, 0, rng));
  EXPECT_EQ(seen.count(3), 0u);
  EXPECT_EQ(seen.size(), 9u);
  // Same seed, same draws.
  std::mt19937_64 a(7), b(7);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(sampleTopK(logits, 1.0f, 5, a), sampleTopK(logits, 1.0f, 5, b));
}

TEST(WhisperSampling, SoftmaxArgmaxAndCompression) {
  const auto lp = logSoftmax({0.0f, std::log(3.0f), -kInf});
  EXPECT_NEAR(lp[0], std::log(0.25f), 1e-6f);
  EXPECT_NEAR(lp[1], std::log(0.75f), 1e-6f);
  EXPECT_EQ(lp[2], -kInf);
  EXPECT_EQ(argmax({1.0f, 4.0f, 4.0f, 2.0f}), 1);

  std::string repeated;
  for (int i = 0; i < 30; ++i) repeated += " the";
  EXPECT_GT(compressionRatio(repeated), 2.4f);
  EXPECT_LT(compressionRatio(" A short sentence."), 1.5f);
  EXPECT_EQ(compressionRatio(""), 0.0f);
}

TEST(WhisperSampling, FirstTimestampIsTheLikeliestRegion) {
  // Ids 0..2 are text, timestamps start at 3 (step k is id 3 + k).
  struct Case {
    const char* name;
    std::vector<float> probabilities;  // text ids first, then timestamps
    int spread;
    int chosen;
    float mass;
  };
  const Case cases[] = {
      // <|0.00|> is the single likeliest step, but the start spread over
      // steps 8..12 holds more.
      {"a pause before the speech",
       {0, 0, 0, 0.2f, 0.05f, 0, 0, 0, 0, 0, 0.1f, 0.12f, 0.15f, 0.12f, 0.1f, 0.1f, 0.06f},
       2, 3 + 9, 0.59f},
      // The richest region is centred on step 1, but step 0 is clearly the start.
      {"speech from the start", {0, 0, 0, 0.7f, 0.1f, 0.05f, 0.05f, 0, 0, 0, 0, 0, 0.1f}, 2, 3, 0.9f},
      {"no spread is the argmax", {0, 0, 0, 0.2f, 0.05f, 0.15f, 0.15f, 0.15f, 0.15f, 0.15f}, 0, 3, 0.2f},
      {"ties go to the earlier step", {0, 0, 0, 0.25f, 0.25f, 0, 0, 0, 0, 0.25f, 0.25f}, 1, 3, 0.5f},
      {"a forbidden step is never the centre", {0, 0, 0.1f, 0.3f, 0.3f, 0.3f, 0.3f}, 1, 3 + 2, 0.6f},
  };
  for (const auto& c : cases) {
    std::vector<float> lp;
    for (float p : c.probabilities) lp.push_back(p > 0 ? std::log(p) : -kInf);
    if (std::string(c.name) == "a forbidden step is never the centre") lp[3 + 1] = -kInf;  // as the rules leave it
    const auto [id, logMass] = likeliestStartTimestamp(lp, 3, c.spread);
    EXPECT_EQ(id, c.chosen) << c.name;
    EXPECT_NEAR(std::exp(logMass), c.mass, 1e-5f) << c.name;
  }
}

}  // namespace
}  // namespace mirel::whisper
