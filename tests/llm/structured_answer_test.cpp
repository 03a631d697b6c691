// Structured answers: the combined answer and the sentiment answer, as models
// really send them.
#include "llm/structured_answer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "base/logging.h"

namespace mirel::llm {
namespace {

using Map = std::map<std::string, std::string>;
using Tags = std::set<std::string>;

// The raw string keeps \n as two characters, a JSON escape that the parser turns into a newline.
// The capital in "Budget" and the label "angry" are there to be cleaned up.
const std::string kObject =
    R"({"reasoning": "r", "title": "Weekly Sync", "summary": "- Budget approved\n- Launch in May", )"
    R"("tags": ["planning", "Budget"], "sentiment": {"Speaker 1": "Positive", "Speaker 2": "angry"}})";

// What kObject must become: tags and labels in lower case, and no entry at all for Speaker 2,
// whose label is dropped rather than replaced. The table also uses this value to recognise rows
// built on kObject.
const CombinedResult kWeeklySync{"Weekly Sync", "- Budget approved\n- Launch in May", {"planning", "budget"},
                                 {{"Speaker 1", "positive"}}};

TEST(ParseCombinedResponse, Table) {
  struct Case {
    const char* name;
    std::string answer;
    CombinedResult expected;
  };
  // Rows expecting kWeeklySync wrap the same object in fences, prose or a think block, none of
  // which may change the result. In the closed block, {at} is a balanced brace pair ahead of the
  // real object, so taking the first pair in the raw text would give the wrong part.
  const Case cases[] = {
      {"plain object", kObject, kWeeklySync},
      {"fenced", "```json\n" + kObject + "\n```", kWeeklySync},
      {"fenced without a language", "```\n" + kObject + "\n```\nDone.", kWeeklySync},
      {"text around", "Here is the analysis:\n" + kObject + "\nHope this helps!", kWeeklySync},
      {"closed block first", "<think>\nLet me look {at} it.\n</think>\n" + kObject, kWeeklySync},
      {"unclosed block then the object", "<think>\nLet me analyze this carefully\n" + kObject, kWeeklySync},
      {"members missing", R"({"reasoning": "nothing"})", CombinedResult{}},
      {"sentiment as one label", R"({"title": "Solo Notes", "sentiment": "Neutral"})",
       CombinedResult{"Solo Notes", "", {}, {{"overall", "neutral"}}}},
      {"tags as one string", R"({"tags": "Budget, hiring"})", CombinedResult{"", "", {"budget", "hiring"}, {}}},
      {"tags with a number are ignored", R"({"tags": ["budget", 3]})", CombinedResult{}},
      {"decisions merged", R"({"summary": "Overview.", "decisions": [{"who": "Ann", "what": "Ship in May"}]})",
       CombinedResult{"", "Overview.\nDecisions Made:\n- Ann: Ship in May", {}, {}}},
      {"only actionables",
       R"({"summary": "", "actionables": [{"who": "Mike", "what": "Draft plan"}, {"what": "Book room"}, {"who": "X"}]})",
       CombinedResult{"", "Actionables:\n- Draft plan (Mike)\n- Book room", {}, {}}},
      {"discussion points",
       R"({"summary": "S", "keyDiscussionPoints": [{"heading": "H", "details": "D"}, {"details": "E"}, {"heading": "G"}]})",
       CombinedResult{"", "S\nKey Discussion Points:\n- H\n  - D\n- E\n- G", {}, {}}},
      {"a list with a non-object is ignored", R"({"summary": "S", "decisions": [{"what": "x"}, "y"]})",
       CombinedResult{"", "S", {}, {}}},
      {"nothing usable", "I could not do it.", CombinedResult{}},
  };
  for (const auto& c : cases) {
    // A new capture for each row starts the error count at zero.
    base::LogCapture capture;
    EXPECT_EQ(parseCombinedResponse(c.answer), c.expected) << c.name;
    std::size_t errors = 0;
    for (const auto& record : capture.records()) errors += record.level == base::LogLevel::error;
    // The one unusable label of the Weekly Sync object.
    EXPECT_EQ(errors, c.expected == kWeeklySync ? 1u : 0u) << c.name;
    // A new row that expects kWeeklySync must also carry the "angry" entry, or the count of one
    // fails here and above.
    if (c.expected == kWeeklySync) {
      EXPECT_EQ(capture.count("Skipping invalid sentiment label 'angry' for speaker 'Speaker 2'"), 1u);
    }
  }
}

TEST(ParseCombinedResponse, BrokenJsonFallsBackToPatterns) {
  // The single quotes around Bob and the comma before the last brace make this invalid JSON, yet
  // its braces balance. In the result "Ann" stays positive despite the later "Speaker 1: Ann",
  // which gets no entry of its own, and Cy's unusable label is dropped.
  const std::string broken =
      R"({"title": "Weekly Sync", "summary": "- Budget approved today", "tags": ["planning", "budget"], )"
      R"("sentiment": {"Ann": "Positive", "Speaker 1: Ann": "negative", 'Bob': 'mixed', "Cy": "angry"},})";
  // The fallback messages are read from stdout here, not from a LogCapture. GoogleTest allows one
  // stdout capture at a time, so each must be collected before the next begins.
  testing::internal::CaptureStdout();
  const CombinedResult result = parseCombinedResponse(broken);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, (CombinedResult{"Weekly Sync", "- Budget approved today", {"planning", "budget"},
                                    {{"Ann", "positive"}, {"Bob", "mixed"}}}));
  EXPECT_NE(out.find("[LLM] JSON parsing failed, attempting brace-matching fallback...\n"), std::string::npos);
  EXPECT_NE(out.find("[LLM] Brace-matching failed, attempting regex fallback...\n"), std::string::npos);
  // The balanced part is the whole prepared text: not read twice.
  EXPECT_EQ(out.find("still invalid"), std::string::npos);

  // With text around it, the balanced part is shorter than the whole answer, so it is parsed on
  // its own and fails again, which gives the third message. The result is not looked at, just the
  // route taken.
  testing::internal::CaptureStdout();
  parseCombinedResponse("Result: " + broken + " end");
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[LLM] Brace-matched JSON still invalid, falling through to regex...\n"), std::string::npos);
}

// The values sit on both sides of the minimum lengths: a title of one character is dropped and one
// of two is kept; a summary of nine characters is dropped and one of ten is kept.
TEST(RegexFallbackParse, ShortValuesAreNotTaken) {
  EXPECT_EQ(regexFallbackParse(R"({"title": "X", "summary": "too short", bad)"), CombinedResult{});
  EXPECT_EQ(regexFallbackParse(R"({"title": "Ok", "summary": "ten chars!", bad)").title, "Ok");
  EXPECT_EQ(regexFallbackParse(R"({"title": "Ok", "summary": "ten chars!", bad)").summary, "ten chars!");
}

TEST(ParseSentiment, Table) {
  struct Case {
    const char* name;
    std::string answer;
    Map expected;
    const char* errorLine;  // one error line with this text, or none
  };
  // Labels are trimmed and lower-cased, so " NEUTRAL " counts as neutral. A bad entry costs that
  // entry and one error line, not an exception. A stray 0xFF byte in a key turns into U+FFFD and
  // the entry survives.
  const Case cases[] = {
      {"object", R"({"Alice": "positive", "Bob": " NEUTRAL "})", {{"Alice", "positive"}, {"Bob", "neutral"}}, nullptr},
      {"fenced with text", "Sure:\n```json\n{\"Alice\": \"mixed\"}\n```", {{"Alice", "mixed"}}, nullptr},
      {"reasoning first", "<think>Hmm {maybe}</think>{\"overall\": \"negative\"}", {{"overall", "negative"}}, nullptr},
      {"an array", "[]", {}, "Unexpected sentiment value type: array"},
      {"not JSON", "everyone was happy", {}, "Failed to parse sentiment JSON response, returning empty sentiment"},
      {"invalid label", R"({"Ann": "angry"})", {}, "Skipping invalid sentiment label 'angry' for speaker 'Ann'"},
      {"non-string value", R"({"Ann": 3})", {}, "Skipping non-string sentiment value for speaker 'Ann': number"},
      {"empty key", R"({" ": "positive"})", {}, "Skipping sentiment entry with empty speaker key"},
      // Keys that trim alike: document order, the later wins.
      {"keys trimming alike", R"({"Ann": "positive", " Ann ": "negative", "Ann\n": "mixed"})", {{"Ann", "mixed"}},
       nullptr},
      {"keys trimming alike, other order", R"({" Ann ": "negative", "Ann": "positive"})", {{"Ann", "positive"}},
       nullptr},
      {"broken UTF-8 in a key", "{\"Ann\xFF\": \"positive\"}", {{"Ann\uFFFD", "positive"}}, nullptr},
  };
  for (const auto& c : cases) {
    base::LogCapture capture;
    EXPECT_EQ(parseSentiment(c.answer), c.expected) << c.name;
    std::size_t errors = 0;
    for (const auto& record : capture.records()) errors += record.level == base::LogLevel::error;
    // Both checks are needed: the total rules out further errors, and the text shows that the
    // expected one was logged.
    if (c.errorLine) {
      EXPECT_EQ(errors, 1u) << c.name;
      EXPECT_EQ(capture.count(c.errorLine), 1u) << c.name;
    } else {
      EXPECT_EQ(errors, 0u) << c.name;
    }
  }
}

TEST(CleanSentiment, LogsItsOutput) {
  base::LogCapture capture;
  // A braced list of pairs that each begin with a string becomes a JSON object, and ordered_json
  // keeps the speakers in the order written.
  const nlohmann::ordered_json value = {{"Speaker 1", "Positive"}, {"Speaker 2", "angry"}};
  EXPECT_EQ(cleanSentiment(&value), (Map{{"Speaker 1", "positive"}}));
  EXPECT_EQ(capture.count("Skipping invalid sentiment label 'angry' for speaker 'Speaker 2'"), 1u);
  EXPECT_EQ(capture.count("cleanSentiment output: [\"Speaker 1\": \"positive\"]"), 1u);
  // Without clearing, the records of the first call would make the emptiness check below fail. A
  // null value gives an empty map and logs nothing, not even the output line.
  capture.clear();
  EXPECT_EQ(cleanSentiment(nullptr), Map{});
  EXPECT_TRUE(capture.records().empty());
}

TEST(ExtractJSONObject, BalancedBracesOutsideStrings) {
  struct Case {
    std::string text;
    std::optional<std::string> object;
  };
  // A brace inside a string does not count, and an escaped quote does not end the string, so in
  // the second row the brace after \" is still text. The first complete object is returned and
  // {"c": 1} is left alone. Braces that are never closed give no object, however many there are.
  const Case cases[] = {
      {R"(before {"a": "}"} after)", R"({"a": "}"})"},
      {R"(x {"a": {"b": "\"}"}} y {"c": 1})", R"({"a": {"b": "\"}"}})"},
      {R"({"a": 1)", std::nullopt},
      {"no braces", std::nullopt},
      {std::string(100000, '{'), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = extractJSONObject(c.text);
    // Stopping here on a mismatch guarantees that c.object holds a value when it is dereferenced
    // below. The cut to 40 characters keeps the row of 100000 braces out of the failure message.
    ASSERT_EQ(found.has_value(), c.object.has_value()) << c.text.substr(0, 40);
    if (found) EXPECT_EQ(std::string(*found), *c.object);
  }
}

}  // namespace
}  // namespace mirel::llm
