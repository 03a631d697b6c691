/*
 * Checks how UTF-8 is validated, repaired, decoded and written. The same malformed sequences go
 * through repair and decoding, which must agree on how many replacement characters they yield, and
 * well-formed text must come through unchanged.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace mirel::text {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, OneReplacementPerMaximalIllFormedSubpart) {
  // The rows of Unicode's own example (Table 3-8) and neighbours, as Python's
  // bytes.decode("utf-8", "replace") gives them.
  struct Case {
    std::string bytes;
    int replacements;
    std::string kept;
  };
  // In the last row the bad parts are F1 80 80, E1 80, C2, 80, 80 and BF, six in all, and the
  // letters between them survive.
  const Case cases[] = {
      {"\xE2\x82", 1, ""},
      {"\xE2\x82" "A", 1, "A"},
      {"\xF0\x9F\x98", 1, ""},
      {"\xC0\xAF", 2, ""},                // overlong: no lead byte C0
      {"\xE0\x80\xAF", 3, ""},            // overlong three-byte form
      {"\xED\xA0\x80", 3, ""},            // surrogate
      {"\xF4\x90\x80\x80", 4, ""},        // above U+10FFFF
      {"\xF5", 1, ""},
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", 6, "abcd"},
  };
  for (const auto& c : cases) {
    const std::string repaired = sanitizeUtf8(c.bytes);
    std::string kept = repaired;
    int replacements = 0;
    // Removes one three-byte replacement per round and counts it, so what remains is the text that
    // was kept.
    for (std::size_t at; (at = kept.find(kReplacement)) != std::string::npos; ++replacements) kept.erase(at, 3);
    EXPECT_EQ(replacements, c.replacements) << testing::PrintToString(c.bytes);
    EXPECT_EQ(kept, c.kept) << testing::PrintToString(c.bytes);
    EXPECT_FALSE(isWellFormedUtf8(c.bytes));
  }
  // U+FFFD is itself well-formed, so a text that already contains it must not be reported as
  // broken.
  for (const std::string ok : {"", "abc", "\xC3\xA9", "\xEF\xBF\xBD", "\xF4\x8F\xBF\xBF", "\xF0\x9F\x98\x80"}) {
    EXPECT_TRUE(isWellFormedUtf8(ok));
    EXPECT_EQ(sanitizeUtf8(ok), ok);
  }
}

TEST(Utf8, DecodeGivesCodePointsAndOneReplacementPerSubpart) {
  EXPECT_EQ(decodeUtf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), (std::vector<char32_t>{U'a', 0xE9, 0x20AC, 0x1F600}));
  // The literal is split before the A because a hex escape would otherwise take it as a further
  // digit.
  EXPECT_EQ(decodeUtf8("\xE2\x82" "A\xED\xA0\x80"), (std::vector<char32_t>{0xFFFD, U'A', 0xFFFD, 0xFFFD, 0xFFFD}));
  // These are the values on either side of each change in encoded length, from one byte up to
  // four, and the highest code point.
  for (const char32_t cp : {char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFF},
                            char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string bytes;
    appendUtf8(bytes, cp);
    EXPECT_TRUE(isWellFormedUtf8(bytes)) << static_cast<unsigned>(cp);
    EXPECT_EQ(decodeUtf8(bytes), std::vector<char32_t>{cp}) << static_cast<unsigned>(cp);
  }
}

}  // namespace
}  // namespace mirel::text
