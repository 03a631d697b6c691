/*
 * Checks which transcripts are rejected as hallucinations and what is logged about them. One table
 * covers the combined decision for stock phrases, repeated phrases, single-word spam and bare
 * sound labels, next to ordinary sentences that must pass. The remaining tests look at the log
 * output and call the separate checks directly, with input that is already lower-case.
 */
#include "transcription/hallucination_filter.h"

#include <gtest/gtest.h>

#include "base/logging.h"

namespace mirel::transcription {
namespace {

TEST(HallucinationFilter, Examples) {
  struct Case {
    const char* text;
    bool hallucination;
  };
  // A stock phrase counts when it makes up the text, not when a sentence contains it. Repetition
  // has a threshold too: "we will see" passes twice and is rejected at three, and three times
  // "bye" is still too short to be spam.
  const Case cases[] = {
      {"", false},
      {"   ", false},
      {"Thanks for watching!", true},
      {"THANK YOU FOR WATCHING.", true},
      {"Thank you for watching. Thank you for watching.", true},
      {"I said thanks for watching", false},
      {"[Music playing]", true},
      {"Music playing 2", true},
      {"Don't forget to subscribe", true},
      {"...", true},
      {". . .", false},
      {"\u2026", false},
      {"the the the the the", true},
      {"okay okay okay okay", true},
      {"yes yes yes no no", false},
      {"we will see we will see", false},
      {"we will see we will see we will see", true},
      {"bye bye bye", false},
      {"Sous-titres", true},
      {"Amara.org", true},
      {"\tSilence\n", true},
      {"Das ist ein ganz normaler Satz.", false},
      {"Le rendez-vous est \u00e0 trois heures.", false},
      {"\u00c9T\u00c9 \u00e9t\u00e9 \u00e9t\u00e9 \u00e9t\u00e9", true},  // lower-cased beyond ASCII
      // Labels for sounds, with no words beside them.
      {" [BLANK_AUDIO]", true},
      {"[Music]", true},
      {"(wind howling)", true},
      {"*coughs*", true},
      {"[Music] (applause) ", true},
      {"[Music] Hello everyone, welcome.", false},
      {"We agreed (laughs) to ship on Friday.", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HallucinationFilter::isHallucination(c.text), c.hallucination) << "'" << c.text << "'";
  }
}

TEST(HallucinationFilter, TestsInOrderWithOneLogLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The message quotes the text without its outer spaces but in its original case, although
  // matching ignores case.
  const Case cases[] = {
      {"Thanks for watching!", "Hallucination filter: phantom phrase detected in \"Thanks for watching!\""},
      {"Go on now go on now go on now", "Hallucination filter: excessive repetition detected in \"Go on now go on now go on now\""},
      {"  okay okay okay okay  ", "Hallucination filter: single word spam detected in \"okay okay okay okay\""},
      {" (wind howling)", "Hallucination filter: non-speech annotation detected in \"(wind howling)\""},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps the records of earlier cases out of the count.
    base::LogCapture logs;
    EXPECT_TRUE(HallucinationFilter::isHallucination(c.text));
    const auto lines = logs.messages("HallucinationFilter");
    std::vector<std::string> info;
    for (const auto& r : logs.records()) {
      // Only info records are counted, so a check may log details at other levels without breaking
      // the one-line rule.
      if (r.category == "HallucinationFilter" && r.level == base::LogLevel::info) {
        info.push_back(r.message);
        EXPECT_EQ(r.subsystem, "com.mirel.app");
      }
    }
    ASSERT_EQ(info.size(), 1u) << c.text;
    EXPECT_EQ(info[0], c.message);
  }
}

TEST(HallucinationFilter, LogKeepsTheFirstEightyCharacters) {
  std::string text;
  for (int i = 0; i < 30; ++i) text += "\u00e9t\u00e9 ";  // 4 characters, 6 bytes each round
  base::LogCapture logs;
  ASSERT_TRUE(HallucinationFilter::isHallucination(text));
  std::string expected;
  // 20 rounds of 4 characters make 80 characters but 120 bytes, so a cut made by bytes would end
  // too early. The last kept character is a space, which shows that the text is not trimmed again
  // after the cut.
  for (int i = 0; i < 20; ++i) expected += "\u00e9t\u00e9 ";
  EXPECT_EQ(logs.countContaining(" detected in \"" + expected + "\""), 1u);
}

TEST(HallucinationFilter, RepetitionLogsTheRepeatedPhrase) {
  base::LogCapture logs;
  EXPECT_TRUE(HallucinationFilter::hasExcessiveRepetition("we will see we will see we will see"));
  // Just the fixed parts of the message are matched, leaving the choice of phrase and the format
  // of the ratio open.
  EXPECT_EQ(logs.countContaining("Repeated phrase \""), 1u);
  EXPECT_EQ(logs.countContaining("times (ratio: "), 1u);
}

TEST(HallucinationFilter, SingleTestsWorkOnLoweredText) {
  EXPECT_FALSE(HallucinationFilter::hasExcessiveRepetition("a b a b a"));  // under six words
  EXPECT_FALSE(HallucinationFilter::isSingleWordSpam("a a a"));           // under four words
  EXPECT_TRUE(HallucinationFilter::isSingleWordSpam("no, no, no, no!"));  // letters only are compared
  EXPECT_TRUE(HallucinationFilter::isSingleWordSpam("no no no no 1"));    // 4 of 5 reaches 0.8
  EXPECT_FALSE(HallucinationFilter::isSingleWordSpam("no no no no 1 2"));  // 4 of 6 does not
  EXPECT_FALSE(HallucinationFilter::isPhantomPhrase("the ending"));
}

}  // namespace
}  // namespace mirel::transcription
