/*
 * Checks byte-pair encoding from configuration to ids and back, along with the splitter and the
 * byte alphabet it builds on. Most tests start from one tiny configuration, change the part under
 * test and build a fresh tokenizer. Text is cut at special texts when asked, then into pieces, and
 * merges happen only inside a piece. Expected ids are written out by hand, so a changed vocabulary
 * entry or merge order shifts them across several tests.
 */
#include "text/bpe_tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "text/byte_level.h"
#include "text/pre_tokenizer.h"
#include "text/tokenizer_error.h"

namespace mirel::text {
namespace {

// A vocabulary of its own: the bytes a, b, c, space, the two halves of "é",
// a few merged tokens and two specials.
BpeTokenizer::Config tinyConfig() {
  // The gaps in the ids are used by the tests: 15 is free for an extra token, 6 belongs to no
  // token, and the specials sit above the highest ordinary id, 14.
  BpeTokenizer::Config c;
  c.vocabulary = {{"a", 0}, {"b", 1}, {"c", 2}, {" ", 3}, {"\xC3", 4}, {"\xA9", 5},
                  {"ab", 10}, {"bc", 11}, {"abc", 12}, {" a", 13}, {"\xC3\xA9", 14}};
  // The position in this list is the rank: an earlier pair is merged before a later one wherever
  // both could apply.
  c.merges = {{"a", "b"}, {"ab", "c"}, {"b", "c"}, {" ", "a"}, {"\xC3", "\xA9"}};
  c.splitPattern = R"( ?[^\s]+|\s+)";
  c.specialTokens = {{"<s>", 20}, {"<sep>", 21}};
  return c;
}

// Wraps the expected ids in a call, because the commas of a bare braced list would be taken as
// separators between the arguments of EXPECT_EQ.
std::vector<int> ids(std::initializer_list<int> list) { return list; }

TEST(BpeTokenizer, MergesEachPieceByRank) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> merges;
    std::string text;
    std::vector<int> expected;
  };
  const Case cases[] = {
      // "a b" first, then "ab c".
      {{{"a", "b"}, {"ab", "c"}, {"b", "c"}}, "abc", {12}},
      // "b c" outranks "a b": the a is left alone.
      {{{"b", "c"}, {"a", "b"}, {"ab", "c"}}, "abc", {0, 11}},
      // No merge applies: single bytes.
      {{{"x", "y"}}, "cab", {2, 0, 1}},
      {{{"a", "b"}}, "abab", {10, 10}},
  };
  // The split pattern is emptied so that each text is a single piece and only the merge order
  // decides. In the first case the bytes 0, 1, 2 become 10, 2 and then 12.
  for (const auto& c : cases) {
    auto config = tinyConfig();
    config.merges = c.merges;
    config.splitPattern.clear();
    BpeTokenizer bpe(std::move(config));
    EXPECT_EQ(bpe.encodeOrdinary(c.text), c.expected) << c.text;
  }
}

TEST(BpeTokenizer, PiecesOfTheCallersPatternMergeSeparately) {
  auto config = tinyConfig();
  config.vocabulary.emplace_back("c ", 15);
  config.merges.emplace_back("c", " ");
  // The copy is taken after the extra token and merge are added, and before config is moved from,
  // so the two tokenizers differ in nothing but the pattern.
  auto whole = config;
  whole.splitPattern.clear();
  // The pattern cuts "c abc" into "c" and " abc": "c " never forms.
  EXPECT_EQ(BpeTokenizer(std::move(config)).encodeOrdinary("c abc"), ids({2, 3, 12}));
  // With no pattern the whole text is one piece. "a b" and "ab c" rank first and build abc, then
  // the last merge joins "c" with the space, which gives 15, 12.
  EXPECT_EQ(BpeTokenizer(std::move(whole)).encodeOrdinary("c abc"), ids({15, 12}));
  EXPECT_EQ(BpeTokenizer(tinyConfig()).encodeOrdinary("ab ab"), ids({10, 3, 10}));
}

TEST(BpeTokenizer, NumbersSplitOffBeforeThePattern) {
  using Digits = BpeTokenizer::Config::Digits;
  auto config = [](Digits digits) {
    BpeTokenizer::Config c;
    c.vocabulary = {{"a", 0},  {"1", 1},  {"2", 2},   {"3", 3},  {" ", 4},  {"12", 5},    {"123", 6},
                    {" 1", 7}, {"  ", 8}, {"\xD9", 9}, {"\xA3", 10}, {"\xD9\xA3", 11}};
    // " 1" ranks below "1 2", so in the piece " 123" the digits join first and the space is left
    // alone, giving 4, 6. " 1" forms only where no 2 follows, as in "a  1".
    c.merges = {{"1", "2"}, {"12", "3"}, {" ", "1"}, {" ", " "}, {"\xD9", "\xA3"}};
    c.splitPattern = std::string(kGpt2SplitPattern);
    c.digits = digits;
    return c;
  };
  struct Case {
    Digits digits;
    std::string text;
    std::vector<int> expected;
  };
  const Case cases[] = {
      // The pattern alone keeps " 123" one piece.
      {Digits::kept, " 123", {4, 6}},
      {Digits::individual, " 123", {4, 1, 2, 3}},
      {Digits::runs, " 123", {4, 6}},
      // The pattern's look-ahead no longer sees the number: both spaces stay
      // together before it.
      {Digits::kept, "a  1", {0, 4, 7}},
      {Digits::individual, "a  1", {0, 8, 1}},
      // A number of two bytes (ARABIC-INDIC DIGIT THREE) is one character.
      {Digits::individual, "\xD9\xA3\xD9\xA3", {11, 11}},
      {Digits::individual, "12a", {1, 2, 0}},
      {Digits::runs, "12a3", {5, 0, 3}},
      {Digits::individual, "", {}},
  };
  // With individual digits, "12a" stays 1, 2, 0 although "12" is a token, because each digit is a
  // piece of its own. With runs, "12a3" keeps "12" together and gives 5, 0, 3.
  for (const auto& c : cases) {
    BpeTokenizer bpe(config(c.digits));
    EXPECT_EQ(bpe.encodeOrdinary(c.text), c.expected) << static_cast<int>(c.digits) << " \"" << c.text << "\"";
  }
}

TEST(BpeTokenizer, WithoutMergesTheMergedTokensIdIsItsRank) {
  BpeTokenizer::Config c;
  // With an empty merge list, two neighbours may join when their joined bytes are a token, and the
  // lowest id goes first. The ids of "bc" and "ab" are therefore chosen against the order in the
  // text.
  c.vocabulary = {{"a", 0}, {"b", 1}, {"c", 2}, {"bc", 3}, {"ab", 4}};
  auto withWhole = c;
  withWhole.vocabulary.emplace_back("abc", 5);
  BpeTokenizer bpe(std::move(c));
  EXPECT_EQ(bpe.encodeOrdinary("abc"), ids({0, 3})) << "bc (3) outranks ab (4); a+bc is no token";
  EXPECT_EQ(bpe.encodeOrdinary("ab"), ids({4}));
  // The same steps reach a + bc, but now "abc" is a token with id 5, so the last join succeeds.
  EXPECT_EQ(BpeTokenizer(std::move(withWhole)).encodeOrdinary("abc"), ids({5}));
}

TEST(BpeTokenizer, SpecialTextsBecomeTheirIdsOnlyWhenAsked) {
  BpeTokenizer bpe(tinyConfig());
  EXPECT_EQ(bpe.encode("<s>ab<sep>c"), ids({20, 10, 21, 2}));
  EXPECT_EQ(bpe.encode("<sep><s>"), ids({21, 20}));
  EXPECT_EQ(bpe.encode("<se"), bpe.encodeOrdinary("<se")) << "a prefix is plain text";
  const auto plain = bpe.encodeOrdinary("<s>");
  EXPECT_TRUE(std::find(plain.begin(), plain.end(), 20) == plain.end());
  EXPECT_EQ(bpe.specialTokenId("<sep>"), 21);
  EXPECT_TRUE(bpe.isSpecial(20));
  EXPECT_FALSE(bpe.isSpecial(10));

  auto longer = tinyConfig();
  // The shorter text is listed first and is a prefix of the longer, so the result 22, 20 shows
  // that the list order does not decide.
  longer.specialTokens = {{"<s>", 20}, {"<s>x", 22}};
  EXPECT_EQ(BpeTokenizer(std::move(longer)).encode("<s>x<s>"), ids({22, 20})) << "the longest text wins";
}

TEST(BpeTokenizer, DecodingGivesBytesAndSkipsSpecialsUnlessAsked) {
  BpeTokenizer bpe(tinyConfig());
  // Ids 20 and 21 are special and leave nothing behind; 10 gives "ab" and 13 gives " a".
  EXPECT_EQ(bpe.decode(ids({20, 10, 13, 21})), "ab a");
  EXPECT_EQ(bpe.decode(ids({20, 10, 21}), true), "<s>ab<sep>");
  EXPECT_EQ(bpe.decode(ids({10, 999, -1})), "ab") << "unknown ids are skipped";
  // Half a character: raw in the bytes, replaced in the text.
  EXPECT_EQ(bpe.decodeBytes(ids({4})), "\xC3");
  EXPECT_EQ(bpe.decode(ids({4})), "\xEF\xBF\xBD");
  // The bytes of all tokens are joined before ill-formed UTF-8 is replaced. Repairing token by
  // token would turn these two halves into two replacement characters.
  EXPECT_EQ(bpe.decode(ids({4, 5})), "\xC3\xA9");
  EXPECT_EQ(bpe.encodeOrdinary("\xC3\xA9"), ids({14}));
  // The round trip holds because every byte of these texts is in the tiny vocabulary; a byte it
  // lacks would be lost when encoding.
  for (const std::string text : {"abc", " a b c", "c\xC3\xA9 ba", ""})
    EXPECT_EQ(bpe.decode(bpe.encodeOrdinary(text)), text) << text;
}

TEST(BpeTokenizer, UnknownSymbolsFallBackToTheirBytes) {
  auto c = tinyConfig();
  c.merges = {{"c", "a"}};  // "ca" is no token
  c.splitPattern.clear();
  BpeTokenizer bpe(std::move(c));
  // The merge c + a applies but yields no id, so the symbol is taken apart again into 2 and 0,
  // followed by 1 for b.
  EXPECT_EQ(bpe.encodeOrdinary("cab"), ids({2, 0, 1}));
  EXPECT_EQ(bpe.encodeOrdinary("xa"), ids({0})) << "a byte the vocabulary lacks is dropped";
  EXPECT_EQ(bpe.encodeOrdinary("\xFF"), ids({})) << "invalid UTF-8 becomes U+FFFD, which has no tokens here";
}

TEST(BpeTokenizer, LookupsAndSize) {
  BpeTokenizer bpe(tinyConfig());
  EXPECT_EQ(bpe.tokenId("abc"), 12);
  EXPECT_EQ(bpe.tokenId("zz"), std::nullopt);
  EXPECT_EQ(bpe.tokenBytes(13), " a");
  EXPECT_EQ(bpe.tokenBytes(21), "<sep>");
  EXPECT_EQ(bpe.tokenBytes(6), std::nullopt);
  // The size is the highest id plus one, 21 + 1, and not the number of entries, which is 13. Gaps
  // count, so it can serve as a bound on ids.
  EXPECT_EQ(bpe.vocabularySize(), 22);
}

TEST(BpeTokenizer, RefusesWhatCannotWork) {
  struct Case {
    const char* why;
    BpeTokenizer::Config config;
  };
  std::vector<Case> cases;
  // The braces fill vocabulary, merges, split pattern and special tokens in that order; the digits
  // setting keeps its default.
  cases.push_back({"negative id", {{{"a", -1}}, {}, {}, {}}});
  cases.push_back({"shared id", {{{"a", 1}, {"b", 1}}, {}, {}, {}}});
  cases.push_back({"special on a token's id", {{{"a", 1}}, {}, {}, {{"<x>", 1}}}});
  cases.push_back({"empty special", {{{"a", 1}}, {}, {}, {{"", 2}}}});
  cases.push_back({"bad pattern", {{{"a", 1}}, {}, "(unclosed", {}}});
  // Each check happens in the constructor, so even a pattern that cannot be compiled fails here
  // and not at the first encode.
  for (auto& c : cases) EXPECT_THROW(BpeTokenizer(std::move(c.config)), TokenizerError) << c.why;
  // A special that the vocabulary also lists, under the same id, is fine.
  EXPECT_NO_THROW(BpeTokenizer({{{"<x>", 1}}, {}, {}, {{"<x>", 1}}}));
}

TEST(BpeTokenizer, OneTokenizerServesManyThreads) {
  const BpeTokenizer bpe(tinyConfig());
  const auto expected = bpe.encode("<s>abc ab c\xC3\xA9");
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the elements of a vector of int are separate
  // objects, so no lock is needed. The sums are read after every join.
  std::vector<int> agree(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) agree[t] += bpe.encode("<s>abc ab c\xC3\xA9") == expected;
    });
  }
  for (auto& t : threads) t.join();
  for (int n : agree) EXPECT_EQ(n, 200);
}

TEST(PreTokenizer, SplitsByTheGpt2Pattern) {
  PreTokenizer split(kGpt2SplitPattern);
  // Of the two spaces before "now", the first is a piece of its own and the second goes with the
  // word, because the pattern's look-ahead leaves the last space to what follows.
  EXPECT_EQ(split.split("don't stop  now 42!"),
            (std::vector<std::string_view>{"don", "'t", " stop", " ", " now", " 42", "!"}));
  EXPECT_EQ(split.split("héllo wörld"), (std::vector<std::string_view>{"héllo", " wörld"}));
  EXPECT_TRUE(split.split("").empty());
}

TEST(PreTokenizer, AnEmptyMatchNeverStallsOrSplitsACharacter) {
  PreTokenizer split("x*");
  // The pattern matches nothing at é and €. Such empty matches give no piece, and the search moves
  // on past the whole character, two or three bytes long.
  EXPECT_EQ(split.split("éxx€x"), (std::vector<std::string_view>{"xx", "x"}));
}

TEST(ByteLevel, EveryByteRoundTripsAndSpacesBecomeG) {
  std::string all;
  // The counter is an int because a one-byte type could never reach 256 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(byteLevelDecode(byteLevelEncode(all)), all);
  // Bytes 0 to 32 are shifted up by 256 in this alphabet, so the space 0x20 becomes U+0120 and the
  // line feed 0x0A becomes U+010A.
  EXPECT_EQ(byteLevelEncode(" hello"), "\xC4\xA0hello");  // "Ġhello"
  EXPECT_EQ(byteLevelEncode("\n"), "\xC4\x8A");           // "Ċ"
  EXPECT_EQ(byteLevelDecode("\xC4\xA0the"), " the");
  EXPECT_EQ(byteLevelDecode("\xE2\x82\xAC"), std::nullopt) << "€ is outside the alphabet";
  // Input that is not UTF-8 gives no value at all, rather than a replacement character.
  EXPECT_EQ(byteLevelDecode("\xFF"), std::nullopt);
}

}  // namespace
}  // namespace mirel::text
