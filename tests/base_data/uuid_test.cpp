/*
 * Checks a 16-byte identifier through its text form, parsing, random creation, ordering and
 * hashing. One sample with known bytes and text ties the conversions together, and the random ids
 * are sent through text and back. Parsing takes either letter case while writing gives upper case,
 * so equality rests on the bytes and not on the spelling.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>

namespace mirel::base {
namespace {

// Bytes stand in the order of the text, with no group reversed: 0x12 is the first pair of digits
// and 0x00 the last.
constexpr Uuid::Bytes kSample = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                                 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
constexpr const char* kSampleText = "123E4567-E89B-12D3-A456-426614174000";

TEST(Uuid, ToStringIsUpperCaseGroups) {
  EXPECT_EQ(Uuid(kSample).toString(), kSampleText);
  EXPECT_EQ(Uuid().toString(), "00000000-0000-0000-0000-000000000000");
  Uuid::Bytes ones;
  ones.fill(0xff);
  EXPECT_EQ(Uuid(ones).toString(), "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF");
}

TEST(Uuid, ParseAcceptsEitherCase) {
  for (const char* text : {"123E4567-E89B-12D3-A456-426614174000", "123e4567-e89b-12d3-a456-426614174000",
                           "123e4567-E89b-12D3-a456-426614174000"}) {
    const auto id = Uuid::parse(text);
    ASSERT_TRUE(id.has_value()) << text;
    EXPECT_EQ(id->bytes(), kSample) << text;
  }
}

// Several entries keep the right length of 36, so counting characters is not enough. The sign and
// the space would get past number parsers that allow them, and \xC3 is negative where char is
// signed.
TEST(Uuid, ParseRejectsMalformedText) {
  const char* cases[] = {
      "",
      "123E4567-E89B-12D3-A456-42661417400",    // 35 characters
      "123E4567-E89B-12D3-A456-4266141740000",  // 37 characters
      "123E4567E89B12D3A456426614174000",       // no hyphens
      "{123E4567-E89B-12D3-A456-426614174000}",
      "123E4567-E89B-12D3-A456_426614174000",   // wrong separator
      "123E456-7E89B-12D3-A456-426614174000",   // hyphen moved
      "123E4567-E89B-12D3-A4564-26614174000",
      "123E4567-E89B-12D3-A456-42661417400G",   // non-hex
      "123E4567-E89B-12D3-A456-4266 4174000",
      "-23E4567-E89B-12D3-A456-426614174000",
      "+23E4567-E89B-12D3-A456-426614174000",
      "123E4567-E89B-12D3-A456-42661417400\xC3",
  };
  for (const char* text : cases) EXPECT_FALSE(Uuid::parse(text).has_value()) << '"' << text << '"';
}

TEST(Uuid, RandomIsVersion4AndDistinct) {
  std::set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid id = Uuid::random();
    EXPECT_FALSE(id.isNil());
    // The version is the high half of byte 6, and the variant is the top two bits of byte 8, which
    // must be binary 10.
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
    const std::string text = id.toString();
    // Byte 6 follows 12 digits and 2 hyphens, hence index 14; byte 8 follows 16 digits and 3
    // hyphens, hence 19. Top bits 10 leave only 8, 9, A or B as its first digit.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(Uuid::parse(text), id);
    seen.insert(id);
  }
  // The set keeps equal ids once, so a single repeat would make the count fall short.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, NilOnlyWhenAllZero) {
  EXPECT_TRUE(Uuid().isNil());
  EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000")->isNil());
  // These two set only the last and only the first bit, so a check that skips either end fails.
  EXPECT_FALSE(Uuid::parse("00000000-0000-0000-0000-000000000001")->isNil());
  EXPECT_FALSE(Uuid::parse("80000000-0000-0000-0000-000000000000")->isNil());
}

// The first differing byte decides. Between a and b that is byte 14, 0x00 against 0x01, although a
// has the larger last byte; c wins over both at byte 0.
TEST(Uuid, OrderingFollowsBytes) {
  const auto a = *Uuid::parse("00000000-0000-0000-0000-0000000000FF");
  const auto b = *Uuid::parse("00000000-0000-0000-0000-000000000100");
  const auto c = *Uuid::parse("01000000-0000-0000-0000-000000000000");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_FALSE(c < a);
  EXPECT_EQ(a, *Uuid::parse("00000000-0000-0000-0000-0000000000ff"));
  EXPECT_NE(a, b);
}

TEST(Uuid, HashableInUnorderedContainers) {
  std::unordered_set<Uuid> ids;
  const Uuid first = Uuid::random();
  ids.insert(first);
  ids.insert(*Uuid::parse(first.toString()));
  ids.insert(Uuid(kSample));
  // Three inserts leave two entries, as the second is the first again after a trip through text.
  // The sample cannot equal a random id: its version digit is 1, not 4.
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(std::hash<Uuid>{}(first), std::hash<Uuid>{}(*Uuid::parse(first.toString())));
  // Ids differing only in their last byte still hash apart.
  Uuid::Bytes other = kSample;
  other[15] ^= 1;
  // Containers would work without this; it catches a hash that ignores the tail of the id.
  EXPECT_NE(std::hash<Uuid>{}(Uuid(kSample)), std::hash<Uuid>{}(Uuid(other)));
}

}  // namespace
}  // namespace mirel::base
