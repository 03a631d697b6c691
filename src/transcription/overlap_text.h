#pragma once
// Joining the texts of two audio stretches that overlap: the second one's
// first half second repeats the end of the first, so its first words repeat
// the first text's last ones. Either side of the overlap may also hold the
// piece of a word that a cut split.
//
//   withoutRepeatedWords("we will update the docu", "the documentation today")
//     == "documentation today"
#include <string>
#include <string_view>

namespace mirel::transcription {

// `next` without the words at its start that repeat the end of `previous`
// (compared without case or punctuation). A piece of a split word at the
// end of `previous` or the start of `next` may stand between them: it is
// passed over when it shares its first (end of `previous`) or last (start of
// `next`) two letters with the word it was cut from; a piece that opens
// `next` alone is dropped when it is the end of `previous`'s last word, or
// sits between words that agree with it on both sides. `next` unchanged
// when nothing repeats.
std::string withoutRepeatedWords(std::string_view previous, std::string_view next);

}  // namespace mirel::transcription
