#pragma once
// The Unicode rules that session texts and model answers need, over UTF-8
// with ICU: trimming, words, lines, characters, case.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mirel::text {

// Removes white space and line breaks at both ends: general category Z* plus
// U+0009-U+000D and U+0085. Invalid UTF-8 counts as text, never trimmed.
std::string trimmed(std::string_view text);
// The same, as a view into `text`.
std::string_view trimmedView(std::string_view text);

// Runs of grapheme clusters whose first code point lacks White_Space.
std::size_t wordCount(std::string_view text);
// Those runs themselves, as views into `text`, first to last.
std::vector<std::string_view> words(std::string_view text);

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
// The text without its first `count` user-perceived characters.
std::string_view dropCharacters(std::string_view text, std::size_t count);

// Removes horizontal white space at both ends (tab and general category Zs),
// keeping line breaks.
std::string_view trimmedBlanks(std::string_view text);

// The pieces between line-break characters (U+000A-U+000D, U+0085, U+2028,
// U+2029), each one a separator: "a\r\nb" gives "a", "", "b".
std::vector<std::string_view> lines(std::string_view text);
// The same pieces one by one, first to last or last to first, without
// collecting them; `visit` returns false to stop.
void forEachLine(std::string_view text, const std::function<bool(std::string_view)>& visit);
void forEachLineBackward(std::string_view text, const std::function<bool(std::string_view)>& visit);

// The pieces between spaces (U+0020), empty ones dropped; tabs and line
// breaks stay inside a word. At most `limit` of them.
std::vector<std::string_view> spaceSeparatedWords(std::string_view text, std::size_t limit = std::size_t(-1));
// How many there are, without collecting them.
std::size_t spaceSeparatedWordCount(std::string_view text);

// Removes from both ends every code point that is neither a letter, a mark
// nor a number (general categories L*, M*, N*) nor one of the ASCII
// characters in `alsoKeep`.
std::string_view trimmedToAlphanumerics(std::string_view text, std::string_view alsoKeep = {});

// Keeps the user-perceived characters that are letters (Alphabetic) or
// numbers (N*), judged by their first code point, with the marks that belong
// to them, and the ASCII characters in `alsoKeep`; drops every other one.
std::string lettersAndNumbers(std::string_view text, std::string_view alsoKeep = {});

// Whether the text, lower-cased, begins with `prefix` lower-cased.
bool beginsWithIgnoringCase(std::string_view text, std::string_view prefix);

}  // namespace mirel::text
