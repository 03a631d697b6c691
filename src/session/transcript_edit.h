#pragma once
// Puts an edited transcript text back onto the segments it was made from, so
// that an edit changes only what was edited: the words of the new text are
// aligned with the old segments' words (a word-level diff), every kept word
// stays in its segment, replaced words go where the words they replace were,
// and added words join the segment of the word before them (the next one at
// the very start). A segment whose words all stay keeps its text byte for
// byte; every segment keeps its id, times, speaker and confidence. A segment
// whose words were all deleted is dropped.
//
//   auto placed = placeEditedText(session.segments, editedText);
#include <string_view>
#include <vector>

#include "session/transcript_segment.h"

namespace mirel::session {

// `segments` not empty; `text` already trimmed. When no word is left at all,
// the first segment stays with an empty text.
std::vector<TranscriptSegment> placeEditedText(const std::vector<TranscriptSegment>& segments,
                                               std::string_view text);

}  // namespace mirel::session
