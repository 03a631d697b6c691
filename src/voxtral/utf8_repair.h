#pragma once
// UTF-8 checks and repair for the token decoder. Repair follows the standard
// rule (Unicode 3.9, "U+FFFD substitution of maximal subparts"): each maximal
// ill-formed subpart becomes one U+FFFD, so a cut "€" (E2 82) gives one.
#include <string>
#include <string_view>
#include <vector>

namespace mirel::voxtral {

std::string sanitizeUtf8(std::string_view bytes);
bool isWellFormedUtf8(std::string_view bytes);
// Code points of `bytes`, each ill-formed subpart as U+FFFD.
std::vector<char32_t> decodeUtf8(std::string_view bytes);

}  // namespace mirel::voxtral
