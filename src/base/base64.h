#pragma once
// Standard base64 (RFC 4648, "+/" alphabet, "=" padding).
//
//   std::string text = base64Encode("\xC3\xA9");        // "w6k="
//   std::optional<std::string> bytes = base64Decode(text);
//
// Decoding is strict: the length is a multiple of four, only the alphabet
// appears, padding only at the end (at most two), no whitespace, and the bits
// after the last byte are zero. Anything else gives nullopt.
#include <optional>
#include <string>
#include <string_view>

namespace mirel::base {

std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace mirel::base
