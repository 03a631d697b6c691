#pragma once
// Recognises the stock text speech engines produce from silence or noise
// (subtitle sign-offs, one phrase or one word over and over, labels such as
// "[BLANK_AUDIO]" or "(wind howling)" with no words) so callers can drop it.
// Pure: no state, no settings; callers check the setting
// hallucinationFilterEnabled themselves. Safe from any thread.
#include <string_view>

namespace mirel::transcription::HallucinationFilter {

// True when `text` (UTF-8) is to be treated as a hallucination. A hit is
// logged with the first 80 characters of the trimmed text.
bool isHallucination(std::string_view text);

// The three text tests, each on lower-cased, trimmed UTF-8 text; a fourth,
// whisper::isNonSpeechAnnotation, runs after them.
bool isPhantomPhrase(std::string_view lowered);
bool hasExcessiveRepetition(std::string_view lowered);
bool isSingleWordSpam(std::string_view lowered);

}  // namespace mirel::transcription::HallucinationFilter
