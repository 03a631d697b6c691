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

// How far back and forward the overlap's words are looked for by default:
// half a second or so holds two or three words, and a piece of one. No
// further than the overlap holds: a phrase said twice ("ten people from the
// morning shift and ten people from the evening shift") would otherwise
// align with its first saying.
constexpr std::size_t kOverlapJoinWords = 4;

// Where `previous` and `next` meet, looking at the last `window` words of
// `previous` and the first `window` of `next`; `previous` whole and `next`
// unchanged when no word of their ends agrees.
OverlapJoin joinOverlap(std::string_view previous, std::string_view next, std::size_t window = kOverlapJoinWords);

// What a stored text, the end of `previous` as it was kept, becomes when a
// join keeps `previousKept` bytes of `previous`; nothing when the join keeps
// it all, or would leave nothing of it.
std::optional<std::string> keptEnd(std::string_view stored, std::string_view previous, std::size_t previousKept);

}  // namespace mirel::transcription
