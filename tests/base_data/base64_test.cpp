#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mirel::base {
namespace {

// RFC 4648 section 10, plus bytes above 0x7F and the two last alphabet letters.
const std::pair<std::string, std::string> kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"\xC3\xA9", "w6k="},
    {"\xFB\xEF\xBE", "++++"},
    {"\xFF\xFF\xFF", "////"},
    {std::string("\0\0\0", 3), "AAAA"},
};

TEST(Base64, KnownVectorsBothWays) {
  for (const auto& [bytes, text] : kVectors) {
    EXPECT_EQ(base64Encode(bytes), text);
    const auto decoded = base64Decode(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(*decoded, bytes) << text;
  }
}

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (std::size_t n = 0; n <= all.size(); n += 1 + n / 8) {
    const std::string part = all.substr(all.size() - n);
    EXPECT_EQ(base64Decode(base64Encode(part)), std::optional<std::string>(part)) << n;
  }
}

TEST(Base64, RefusesEverythingButCanonicalText) {
  const char* bad[] = {
      "Zg",          // padding missing
      "Zg=",         // length not a multiple of four
      "Zm9v\n",      // trailing newline
      " Zm9v",       // leading space
      "Zm 9v",       // inner space
      "Zm9vYg=\n",   // whitespace after padding
      "Z===",        // three padding characters
      "====",
      "Zg==Zm9v",    // padding in the middle
      "Zm=v",
      "Zm9-",        // URL-safe alphabet
      "Zm9_",
      "@@@@",
      "Zh==",        // bits after the last byte set
      "Zm9=",
      "Zm\x80v",
  };
  for (const char* text : bad) EXPECT_EQ(base64Decode(text), std::nullopt) << text;
  EXPECT_EQ(base64Decode(std::string_view("Zm\0v", 4)), std::nullopt);
}

}  // namespace
}  // namespace mirel::base
