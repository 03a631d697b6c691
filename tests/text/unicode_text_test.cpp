// The Unicode helpers the language-model answer cleaning relies on.
#include "text/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirel::text {
namespace {

using Pieces = std::vector<std::string>;

// Copies the views into owned strings, so that they compare with the expected pieces and print
// readably when a test fails.
Pieces strings(const std::vector<std::string_view>& views) { return Pieces(views.begin(), views.end()); }

TEST(UnicodeLines, EveryLineBreakCharacterSeparates) {
  struct Case {
    std::string in;
    Pieces out;
  };
  // Every separator adds one line, so n separators give n + 1 lines: the empty text is one empty
  // line, and "\n\n" is three.
  const Case cases[] = {
      {"", {""}},
      {"one", {"one"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb", {"a", "", "b"}},  // each of the pair separates
      {"a\vb\fc", {"a", "b", "c"}},
      {"a\u0085b\u2028c\u2029d", {"a", "b", "c", "d"}},
      {"a\n", {"a", ""}},
      {"\n\n", {"", "", ""}},
      {"tab\tstays", {"tab\tstays"}},
      {"caf\u00e9\nna\u00efve", {"caf\u00e9", "na\u00efve"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strings(lines(c.in)), c.out) << c.in;
    Pieces forward, backward;
    forEachLine(c.in, [&](std::string_view line) {
      forward.emplace_back(line);
      return true;
    });
    // Lines arrive last first, so each goes in at the front and the result can be compared in text
    // order. Returning true asks for the next line.
    forEachLineBackward(c.in, [&](std::string_view line) {
      backward.insert(backward.begin(), std::string(line));
      return true;
    });
    EXPECT_EQ(forward, c.out) << c.in;
    EXPECT_EQ(backward, c.out) << c.in;
  }
  // Stopping early.
  Pieces last;
  // The line is stored before the callback returns false, so "b" is still in the result while "a"
  // is never visited.
  forEachLineBackward("a\nb\nc", [&](std::string_view line) {
    last.emplace_back(line);
    return line != "b";
  });
  EXPECT_EQ(last, (Pieces{"c", "b"}));
}

TEST(UnicodeWords, OnlyTheSpaceSeparates) {
  EXPECT_EQ(strings(spaceSeparatedWords("")), Pieces{});
  EXPECT_EQ(strings(spaceSeparatedWords("   ")), Pieces{});
  EXPECT_EQ(strings(spaceSeparatedWords("  two   words ")), (Pieces{"two", "words"}));
  EXPECT_EQ(strings(spaceSeparatedWords("line\nfeed tab\there")), (Pieces{"line\nfeed", "tab\there"}));
  EXPECT_EQ(strings(spaceSeparatedWords("no\u00a0break")), (Pieces{"no\u00a0break"}));
  // The second argument caps the number of words. What follows the cap is left out, not appended
  // to the last word.
  EXPECT_EQ(strings(spaceSeparatedWords(" a b  c d", 2)), (Pieces{"a", "b"}));
  // The count must agree with the split for empty text and for runs of spaces too, where counting
  // separators would give too many.
  for (const char* text : {"", "   ", "  two   words ", "one", "a b c d e"}) {
    EXPECT_EQ(spaceSeparatedWordCount(text), spaceSeparatedWords(text).size()) << text;
  }
}

TEST(UnicodeWords, AnyWhiteSpaceSeparates) {
  struct Case {
    std::string text;
    Pieces words;
  };
  // The no-break space separates here, though it does not when only the plain space counts.
  // Combining marks and emoji modifiers stay inside their word.
  const Case cases[] = {
      {"", {}},
      {" \t\r\n", {}},
      {"  two   words ", {"two", "words"}},
      {"line\nfeed tab\there", {"line", "feed", "tab", "here"}},
      {"no\u00a0break\u3000wide", {"no", "break", "wide"}},
      {"caf\u00e9 e\u0301t\u00e9", {"caf\u00e9", "e\u0301t\u00e9"}},
      {"\U0001F44B\U0001F3FD hi", {"\U0001F44B\U0001F3FD", "hi"}},
      {"end.", {"end."}},
  };
  for (const auto& c : cases) {
    // The words point into the text of the case, so that string has to outlive them; a temporary
    // would leave them dangling.
    const auto found = words(c.text);
    EXPECT_EQ(strings(found), c.words) << c.text;
    EXPECT_EQ(wordCount(c.text), found.size()) << c.text;
    // Views into the text itself.
    for (auto w : found) EXPECT_TRUE(w.data() >= c.text.data() && w.data() + w.size() <= c.text.data() + c.text.size());
  }
}

TEST(UnicodeTrim, BlanksKeepLineBreaks) {
  struct Case {
    std::string in, out;
  };
  // Trimming stops at the first line break from either end. In " \nx\n " the outer spaces go,
  // while "\n x \n" keeps even its inner spaces because the breaks shield them.
  const Case cases[] = {
      {" \t x \t ", "x"},
      {"\u00a0\u3000x\u2003", "x"},
      {"\n x \n", "\n x \n"},
      {" \nx\n ", "\nx\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimmedBlanks(c.in), c.out) << c.in;
}

TEST(UnicodeAlphanumerics, TrimAndFilter) {
  struct Case {
    std::string in, trimmed, filtered;
  };
  // The two functions part ways on inner characters: "Machine Learning" keeps its space when only
  // the ends are trimmed and loses it when the whole text is filtered.
  const Case cases[] = {
      {"#planning", "planning", "planning"},
      {"  q3-review!!", "q3-review", "q3-review"},
      {"-x-", "-x-", "-x-"},
      {"Machine Learning", "Machine Learning", "MachineLearning"},
      {"\u00abcaf\u00e9\u00bb", "caf\u00e9", "caf\u00e9"},
      {"e\u0301t\u00e9", "e\u0301t\u00e9", "e\u0301t\u00e9"},  // the mark stays with its letter
      {"\u0661\u0662", "\u0661\u0662", "\u0661\u0662"},        // Arabic-Indic digits
      {"\U0001F600tag\U0001F600", "tag", "tag"},
      {"...", "", ""},
  };
  for (const auto& c : cases) {
    // The second argument names extra characters to keep, which is why "-x-" survives here and
    // loses its hyphens in the calls without it below.
    EXPECT_EQ(trimmedToAlphanumerics(c.in, "-"), c.trimmed) << c.in;
    EXPECT_EQ(lettersAndNumbers(c.in, "-"), c.filtered) << c.in;
  }
  EXPECT_EQ(trimmedToAlphanumerics("-x-"), "x");
  EXPECT_EQ(lettersAndNumbers("a-b c"), "abc");
}

TEST(UnicodeCase, BeginsWithIgnoringCase) {
  struct Case {
    std::string text, prefix;
    bool expected;
  };
  // The Kelvin sign takes three bytes and k takes one, so the prefix cannot be compared over an
  // equal number of bytes. A text shorter than the prefix does not match.
  const Case cases[] = {
      {"OKAY, so", "okay,", true},   {"okay", "Okay, so", false}, {"Title: x", "TITLE:", true},
      {"\u212Aelvin", "kelvin", true},  // the Kelvin sign lower-cases to k
      {"", "", true},                {"x", "", true},             {"Ok", "okay", false},
  };
  for (const auto& c : cases) EXPECT_EQ(beginsWithIgnoringCase(c.text, c.prefix), c.expected) << c.text;
}

TEST(UnicodeCharacters, DropByUserPerceivedCharacter) {
  EXPECT_EQ(dropCharacters("Title: x", 6), " x");
  // A count beyond the end gives an empty text, not an error.
  EXPECT_EQ(dropCharacters("ab", 5), "");
  // The e and its combining accent are one character of three bytes, so dropping one removes both.
  EXPECT_EQ(dropCharacters("e\u0301xy", 1), "xy");
  // A carriage return with its line feed counts as one character here, although line splitting
  // treats them as two separators.
  EXPECT_EQ(dropCharacters("a\r\nb", 2), "b");
  EXPECT_EQ(dropCharacters("abc", 0), "abc");
}

}  // namespace
}  // namespace mirel::text
