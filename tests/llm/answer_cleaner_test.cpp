// Answer cleaning: the three cleaners on the answers models really give.
#include "llm/answer_cleaner.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "llm/text_pattern.h"

namespace mirel::llm {
namespace {

using Tags = std::set<std::string>;

struct TitleCase {
  const char* name;
  std::string answer;
  std::string title;
};

// The rows follow the ways an answer can go wrong. A closed think block is cut out; an unclosed
// one is searched for a quoted candidate first and for its last plain line otherwise. Labels,
// quotes, bold marks and closing dots then come off, but a question mark stays.
TEST(CleanTitle, Table) {
  // The word limit rewrites only titles that exceed it: fourteen words are cut to ten, while a
  // title of exactly ten keeps even its double space. "So we met today" opens like reasoning, but
  // with no other line to turn to it is kept as the title.
  const TitleCase cases[] = {
      {"empty", "", ""},
      {"closed block then label", "<think>\nShort and clear.\n</think>\n\nTitle: Budget Planning Sync.",
       "Budget Planning Sync"},
      {"closed block then quoted label", "<think>\nhm\n</think>\n\nTitle: \"Budget Planning Sync\"",
       "Budget Planning Sync"},
      {"unclosed, quoted candidate",
       "<think>\nI would call it \"Quarterly Budget Review\" since it covers the numbers", "Quarterly Budget Review"},
      {"unclosed, candidate naming the user is passed over",
       "<think>\nMaybe \"let me see here\" or else 'Quarterly Budget Review' is best", "Quarterly Budget Review"},
      {"unclosed, no candidate: last plain line",
       "<think>\nOkay, the title should be short.\nRoadmap Review Meeting\nI think that is it", "Roadmap Review Meeting"},
      {"plain-text reasoning", "Okay, so the meeting is about the launch.\nIt has dates.\n\nProduct Launch Timeline",
       "Product Launch Timeline"},
      {"reasoning with only a quoted candidate", "Let me think: \"Hiring Plan Review\" fits",
       "Hiring Plan Review"},
      {"So without another line stays", "So we met today", "So we met today"},
      {"fourteen words become ten",
       "One two three four five six seven eight nine ten eleven twelve thirteen fourteen",
       "One two three four five six seven eight nine ten"},
      {"ten words keep their spacing", "One  two three four five six seven eight nine ten",
       "One  two three four five six seven eight nine ten"},
      {"dots go", "Meeting Notes...", "Meeting Notes"},
      {"question mark stays", "Why Now?", "Why Now?"},
      {"quotes and bold", "\"**Launch Review**\"", "Launch Review"},
      {"single quotes", "'Launch Review'", "Launch Review"},
      {"bold label", "**Title:** Launch Review", "Launch Review"},
      {"label with space", "Title : Launch Review", "Launch Review"},
      {"label in capitals", "TITLE: Launch Review;", "Launch Review"},
      // The bare "Title" is a label only when a separator or the line end follows.
      {"word beginning with Title", "Titles for Q3", "Titles for Q3"},
      {"Title as part of the title", "Title IX Review", "Title IX Review"},
      {"Title and a dash", "Title - Budget Sync", "Budget Sync"},
      {"Title on its own line", "Title\nBudget Sync", "Budget Sync"},
      {"a lone quote", "\"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanTitle(c.answer), c.title) << c.name;
}

TEST(CleanTitle, PrintsWhatItDetects) {
  // Everything printed until GetCapturedStdout() is held back, so the two calls must stand between
  // the pair. Their return values do not matter here; each input is chosen to take one of the two
  // detection paths.
  testing::internal::CaptureStdout();
  cleanTitle("<think>\nI would call it \"Quarterly Budget Review\" now");
  cleanTitle("Okay, so\nLaunch Review");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[LLM] Found unclosed <think> tag, searching for quoted title...\n"), std::string::npos);
  EXPECT_NE(out.find("[LLM] Detected plain-text reasoning in title, attempting extraction...\n"), std::string::npos);
}

TEST(CleanSummary, Table) {
  struct Case {
    const char* name;
    std::string answer;
    std::string summary;
  };
  // At 65 characters this is long enough to be taken on its own from an unclosed block. "The
  // budget was approved." has 24 and is not, so that row gets the whole text back instead.
  const std::string longSentence = "The quarterly budget was approved by the finance committee today.";
  // After a plain-text preamble the summary starts at the first bullet or, without bullets, at the
  // first long sentence, and everything after that point is kept. When text stands before an
  // unclosed block, it is used instead of the reasoning, but a line as short as "short." is
  // dropped.
  const Case cases[] = {
      {"empty", "", ""},
      {"closed block", "<think>\nLet me see.\n</think>\n- Budget approved", "- Budget approved"},
      {"label and bold", "**Summary:**\n- **Budget** approved\n- Launch in May", "- Budget approved\n- Launch in May"},
      {"plain-text preamble", "Okay, let me summarize.\n\n- Budget approved\n- Launch moved to May",
       "- Budget approved\n- Launch moved to May"},
      {"preamble then a long sentence",
       "Here's my summary:\nThe team agreed to move the launch of the product to May.\nMore detail follows.",
       "The team agreed to move the launch of the product to May.\nMore detail follows."},
      {"unclosed, short first sentence comes back whole",
       "<think>\nThe budget was approved. It was long.", "The budget was approved. It was long."},
      {"unclosed, a long sentence is taken", "<think>\n" + longSentence + " More", longSentence},
      {"unclosed, lines before the block kept",
       "The launch moves to May after the review of the numbers.\nshort.\n<think>\nreasoning here",
       "The launch moves to May after the review of the numbers."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanSummary(c.answer), c.summary) << c.name;
}

TEST(CleanSummary, PrintsLengthAndDetections) {
  testing::internal::CaptureStdout();
  // "<think>" is seven characters, and the line break and "x" make nine, the length expected in
  // the output below.
  cleanSummary("<think>\nx");
  cleanSummary("Okay, then\n- a point");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[LLM] cleanSummary input length: 9 characters\n"), std::string::npos);
  EXPECT_NE(out.find("[LLM] Found unclosed <think> tag, extracting summary...\n"), std::string::npos);
  EXPECT_NE(out.find("[LLM] Detected plain-text reasoning in summary, stripping preamble...\n"), std::string::npos);
}

TEST(CleanTags, Table) {
  struct Case {
    const char* name;
    std::string answer;
    Tags tags;
  };
  // At most two tags survive, chosen after cleaning: "budget, Budget, planning, review" first
  // merges to three and is then cut to budget and planning. A tag has 2 to 20 characters, so the
  // one with 21 goes. Lowering covers accented capitals as well as ASCII.
  const Case cases[] = {
      {"empty", "", {}},
      // The first two of budget, planning, q3-review; the sentence is dropped.
      {"labelled list", "Tags: **budget**, Planning, 'q3-review', This is a long explanation sentence",
       {"budget", "planning"}},
      {"double quotes", "\"budget\", \"Planning\"", {"budget", "planning"}},
      {"hash", "#planning", {"planning"}},
      {"capitals", "AI", {"ai"}},
      {"one character dropped", "a, bc", {"bc"}},
      {"21 characters dropped", "abcdefghijklmnopqrstu, abcdefghijklmnopqrst", {"abcdefghijklmnopqrst"}},
      {"inner space goes", "Machine Learning", {"machinelearning"}},
      {"back-ticks", "`budget`, `q3-review`", {"budget", "q3-review"}},
      {"duplicates merge before the cut", "budget, Budget, planning, review", {"budget", "planning"}},
      {"closed block", "<think>\nhm, maybe\n</think>\nbudget, hiring", {"budget", "hiring"}},
      {"unclosed, text before the block", "budget, hiring <think> more", {"budget", "hiring"}},
      {"unclosed, last line with a comma", "<think>\nI think so\nbudget, hiring\nnone here", {"budget", "hiring"}},
      {"plain-text reasoning", "Okay, the tags are these.\nbudget, planning", {"budget", "planning"}},
      {"accented letters", "Caf\u00e9, \u00c9t\u00e9", {"caf\u00e9", "\u00e9t\u00e9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanTags(c.answer), c.tags) << c.name;
}

TEST(CleanTags, SameTwoTagsEveryRun) {
  const std::string answer = "zeta, alpha, mid, beta";
  // The two tags are the first in the answer, not in the alphabet: a cut made after sorting would
  // give alpha and beta. The loop guards against a choice that varies between calls.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(cleanTags(answer), (Tags{"zeta", "alpha"}));
}

// The linear sentence pattern finds exactly what the plain one finds.
TEST(SummarySentencePattern, AgreesWithThePlainPattern) {
  const std::string space(TextPattern::icuSpace);
  // The reference version: a capital, then as little as possible up to a mark that is followed by
  // a space or the end. In "A.B. x" the first dot is followed by "B", so the sentence is "A.B.";
  // in "A<B." the "<" bars a start at "A" and the match is "B.".
  const TextPattern plain("(*ANY)([A-Z][^<]*?[.!?])(?:" + space + "|$)");
  const TextPattern& linear = detail::summarySentencePattern();
  // Needed because a pattern that does not compile finds nothing: two broken patterns would agree
  // in every round.
  ASSERT_TRUE(plain.compiled());
  ASSERT_TRUE(linear.compiled());
  // A small set made of just the characters the pattern treats differently, so that short random
  // strings often match or nearly match. Listed one by one, the array has no closing zero and its
  // size is exactly the number of choices.
  const char alphabet[] = {'A', 'B', 'a', '.', '!', '?', '<', ' ', '\n', 'x'};
  // A constant seed gives the same subjects on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::string subject;
    // Lengths run from 0 to 13, so the empty subject is tried as well.
    const int length = static_cast<int>(random() % 14);
    for (int i = 0; i < length; ++i) subject += alphabet[random() % sizeof alphabet];
    const auto a = plain.firstMatch(subject);
    const auto b = linear.firstMatch(subject);
    // Must come before the groups are read: it ends the test on a mismatch, so below it b has a
    // value whenever a has one.
    ASSERT_EQ(a.has_value(), b.has_value()) << subject;
    if (a) {
      ASSERT_EQ(a->group(subject, 1), b->group(subject, 1)) << subject;
      // The match may take in the space after the sentence, which group 1 leaves out. Comparing
      // the ends checks that both patterns consume the same amount.
      ASSERT_EQ(a->end(), b->end()) << subject;
    }
  }
}

TEST(TextPattern, MatchLimitCountsAsNoMatch) {
  // Nested repeats: catastrophic backtracking on a near miss.
  const TextPattern nested("^(a+)+$");
  ASSERT_TRUE(nested.compiled());
  EXPECT_TRUE(nested.firstMatch("aaaa").has_value());
  // 40 letters can be split among the nested repeats in 2^39 ways, and the final "b" makes each of
  // them fail. The search has to give up at its limit and report no match rather than throw or run
  // on.
  EXPECT_FALSE(nested.firstMatch(std::string(40, 'a') + "b").has_value());
}

TEST(TextPattern, BrokenPatternFindsNothing) {
  const TextPattern broken("(unclosed");
  EXPECT_FALSE(broken.compiled());
  // The subject is the same text as the pattern, so treating a broken pattern as literal text
  // would show up as a match.
  EXPECT_FALSE(broken.firstMatch("(unclosed").has_value());
}

}  // namespace
}  // namespace mirel::llm
