#pragma once
// Whisper labels sounds it hears instead of speech: "[BLANK_AUDIO]",
// "[Music]", "(wind howling)", "*coughs*". Such labels are never words the
// user said.
#include <string_view>

namespace mirel::whisper {

// True when `text` (UTF-8) is nothing but such labels: at least one
// bracketed, parenthesised or asterisk-enclosed span with a letter in it,
// and no letter or digit outside the spans. "[Music] Hello" is speech.
bool isNonSpeechAnnotation(std::string_view text);

}  // namespace mirel::whisper
