#pragma once
// Joining the texts of two audio stretches that overlap: the second one's
// first half second repeats the end of the first, so its first words repeat
// the first text's last ones. A cut through a word leaves a piece of it at
// the end of the first text, and the second one may open with the end of a
// word its first sample clipped.
//
// The two ends are aligned word by word (compared without case or
// punctuation; a piece pairs with the whole word it was cut from), and the
// texts meet after the last word both heard alike: what the first text holds
// after it was heard at the cut, which the second text heard whole.
//
//   joinOverlap("we will update the docu", "date the documentation today")
//     == {previousKept: 18 ("we will update the"), next: "documentation today"}
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mirel::transcription {

struct OverlapJoin {
  std::size_t previousKept = 0;  // bytes of `previous` that stay (all of it when nothing is replaced)
  std::string next;              // what follows them, from `next`
};

// Where `previous` and `next` meet; `previous` whole and `next` unchanged
// when no word of their ends agrees.
OverlapJoin joinOverlap(std::string_view previous, std::string_view next);

// What a stored text, the end of `previous` as it was kept, becomes when a
// join keeps `previousKept` bytes of `previous`; nothing when the join keeps
// it all, or would leave nothing of it.
std::optional<std::string> keptEnd(std::string_view stored, std::string_view previous, std::size_t previousKept);

}  // namespace mirel::transcription
