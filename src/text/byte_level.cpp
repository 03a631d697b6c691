/*
 * Swaps each byte for a printable code point and back, using two tables that are built together on
 * first use and shared by both directions.
 */
#include "text/byte_level.h"

#include <array>
#include <unordered_map>

#include "text/utf8.h"

namespace mirel::text {

namespace {

struct ByteAlphabet {
  std::array<std::string, 256> byteToText;
  std::unordered_map<char32_t, unsigned char> codeToByte;
  ByteAlphabet() {
    std::array<bool, 256> printable{};
    for (int b = '!'; b <= '~'; ++b) printable[b] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) printable[b] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) printable[b] = true;
    int next = 0;
    for (int b = 0; b < 256; ++b) {
      // Printable bytes keep their own value; the others are numbered from 256 in byte order.
      // Space (0x20) follows 32 such bytes, so it becomes 288, U+0120 "Ġ".
      const char32_t cp = printable[b] ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + next++);
      appendUtf8(byteToText[b], cp);
      codeToByte[cp] = static_cast<unsigned char>(b);
    }
  }
};

const ByteAlphabet& byteAlphabet() {
  static const ByteAlphabet alphabet;
  return alphabet;
}

}  // namespace

std::string byteLevelEncode(std::string_view bytes) {
  const auto& alphabet = byteAlphabet();
  std::string out;
  // The highest code point is 323, so no byte needs more than two in UTF-8.
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) out += alphabet.byteToText[b];
  return out;
}

std::optional<std::string> byteLevelDecode(std::string_view text) {
  const auto& alphabet = byteAlphabet();
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : decodeUtf8(text)) {
    auto it = alphabet.codeToByte.find(cp);
    if (it == alphabet.codeToByte.end()) return std::nullopt;
    out += static_cast<char>(it->second);
  }
  return out;
}

}  // namespace mirel::text
