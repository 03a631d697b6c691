#include "platform/input/four_char_code.h"

#include <gtest/gtest.h>

namespace mirel::platform::input {
namespace {

struct Case {
  std::string_view text;
  std::optional<std::uint32_t> code;
};

TEST(FourCharCode, PacksFourBytesFirstHighestAndRejectsOtherLengths) {
  const Case cases[] = {
      {"MRLD", 0x4D524C44u},
      {"keyb", 0x6B657962u},
      {"----", 0x2D2D2D2Du},
      {"hkid", 0x686B6964u},
      {std::string_view("\xff\x00\x01\x80", 4), 0xFF000180u},  // high bytes are not sign-extended
      {"MRL", std::nullopt},
      {"MRLDX", std::nullopt},
      {"", std::nullopt},
      {"abc\xc3\xa9", std::nullopt},  // "abcé": four characters, five bytes
      {"ab\xc3\xa9", 0x6162C3A9u},    // "abé": bytes count, not characters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fourCharCode(c.text), c.code) << '"' << c.text << '"';
  }
  static_assert(kHotkeySignature == 0x4D524C44u);
}

}  // namespace
}  // namespace mirel::platform::input
