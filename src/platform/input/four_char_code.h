#pragma once
// Packs a four-byte text into a 32-bit code, first byte highest ("MRLD").
#include <cstdint>
#include <optional>
#include <string_view>

namespace mirel::platform::input {

// Absent unless the text's UTF-8 form is exactly four bytes long.
constexpr std::optional<std::uint32_t> fourCharCode(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  std::uint32_t code = 0;
  for (char c : text) code = code * 256 + static_cast<unsigned char>(c);
  return code;
}

// The signature the application's hot keys are registered under.
inline constexpr std::uint32_t kHotkeySignature = *fourCharCode("MRLD");

}  // namespace mirel::platform::input
