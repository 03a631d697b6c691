#pragma once
// The few Unicode rules the session texts need, over UTF-8 with ICU.
#include <cstddef>
#include <string>
#include <string_view>

namespace mirel::session::text {

// Removes white space and line breaks at both ends: general category Z* plus
// U+0009-U+000D and U+0085. Invalid UTF-8 counts as text, never trimmed.
std::string trimmed(std::string_view text);

// Runs of grapheme clusters whose first code point lacks White_Space.
std::size_t wordCount(std::string_view text);

// Unicode default full lower-case mapping, independent of the user's locale
// ("İ" becomes "i̇", a word-final "Σ" becomes "ς"). Invalid UTF-8 becomes U+FFFD.
std::string lowercased(std::string_view text);
// Appends lowercased(text) to `out`.
void appendLowercased(std::string& out, std::string_view text);

// User-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);

// The text when it has at most `maxCharacters` user-perceived characters,
// else its first `maxCharacters` followed by "…". Reads only what it keeps.
std::string shortened(std::string_view text, std::size_t maxCharacters);

}  // namespace mirel::session::text
