#pragma once
// UTF-8 helpers for tokenizers: model text is bytes, and a token boundary may
// fall inside a character, so decoding must survive invalid sequences.
#include <string>
#include <string_view>
#include <vector>

namespace mirel::text {

void appendUtf8(std::string& out, char32_t codePoint);
// Code points of `bytes`; every invalid byte becomes U+FFFD.
std::vector<char32_t> decodeUtf8(std::string_view bytes);
// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);

}  // namespace mirel::text
