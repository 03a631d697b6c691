#pragma once
// UTF-8 helpers for tokenizers: model text is bytes, and a token boundary may
// fall inside a character, so decoding must survive ill-formed sequences.
// Repair follows the standard rule (Unicode 3.9, "U+FFFD substitution of
// maximal subparts", as Python's "replace" does): each maximal ill-formed
// subpart becomes one U+FFFD, so a cut "€" (E2 82) gives one, a surrogate
// (ED A0 80) three.
#include <string>
#include <string_view>
#include <vector>

namespace mirel::text {

void appendUtf8(std::string& out, char32_t codePoint);
// Code points of `bytes`, each maximal ill-formed subpart as U+FFFD.
std::vector<char32_t> decodeUtf8(std::string_view bytes);
// `bytes` with each maximal ill-formed subpart replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);
bool isWellFormedUtf8(std::string_view bytes);

}  // namespace mirel::text
