/*
 * Turns the user's multi-line vocabulary setting into the prompt tokens the Whisper adapter sends
 * ahead of the audio. Settings are read and cut to length first, then handed to the service;
 * splitting into terms and encoding happen later, at each transcription. The scanning helpers walk
 * UTF-8 by code point and return views into the caller's text, so that text must outlive them.
 * Malformed bytes never stop a scan: they count as text and stay in the output.
 */
#include "transcription/vocabulary_prompt.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <memory>

#include "common/settings_keys.h"
#include "transcription/whisper_service.h"

namespace mirel::transcription {

namespace {

// Decodes one code point at `i` (advancing it); invalid bytes come back as
// themselves so they count as text, never as space or a line break.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the sequence length; 0 marks a stray continuation byte or an
  // impossible lead. Failures advance one byte only, so the next call can pick up a valid
  // character right after the bad byte.
  int length = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The shift leaves just the lead byte's payload bits. For C2 A0, 0xC2 & 0x1F is 2, and (2 << 6)
  // | 0x20 gives 0xA0, the no-break space.
  char32_t cp = length == 1 ? b0 : b0 & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += length;
  return cp;
}

bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Tab and the space separators (general category Zs).
bool isSpace(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trimSpaces(std::string_view line) {
  std::size_t begin = 0, end = 0, i = 0;
  bool seenText = false;
  while (i < line.size()) {
    const std::size_t at = i;
    const char32_t c = nextCodePoint(line, i);
    if (isSpace(c)) continue;
    if (!seenText) begin = at;
    seenText = true;
    // Moves past each non-space character, so inner spaces survive and trailing ones fall outside:
    // " Al pha " has begin 1 and end 7.
    end = i;
  }
  return seenText ? line.substr(begin, end - begin) : std::string_view{};
}

// Returns at least one element, even for empty text. CR LF counts as two breaks, so "a\r\nb" gives
// "a", "" and "b"; vocabularyPromptText drops the empty one.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    if (isLineBreak(nextCodePoint(text, i))) {
      out.push_back(text.substr(start, at - start));
      start = i;
    }
  }
  out.push_back(text.substr(start));
  return out;
}

}  // namespace

std::string firstCharacters(std::string_view text, std::size_t count) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> ut(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), utext_close);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> it(ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status),
                                                            ubrk_close);
  // Without a working ICU iterator, the count is applied to bytes instead of characters.
  if (U_FAILURE(status)) return std::string(text.substr(0, count));
  ubrk_setUText(it.get(), ut.get(), &status);
  if (U_FAILURE(status)) return std::string(text.substr(0, count));
  std::int32_t end = 0;
  for (std::size_t n = 0; n < count; ++n) {
    // Boundaries over a UTF-8 UText are byte offsets, so the last one can be used directly in
    // substr. Running out of boundaries means the text is shorter than the count.
    const std::int32_t next = ubrk_next(it.get());
    if (next == UBRK_DONE) return std::string(text);
    end = next;
  }
  return std::string(text.substr(0, static_cast<std::size_t>(end)));
}

VocabularySettings readVocabularySettings(const base::SettingsStore& settings) {
  VocabularySettings v;
  v.maxLength = common::settings::maxVocabularyLength(settings);
  v.prompt = firstCharacters(settings.string(common::keys::vocabularyPrompt).value_or(""),
                             static_cast<std::size_t>(v.maxLength));
  v.temperature = static_cast<float>(common::settings::vocabularyTemperature(settings));
  return v;
}

void configureVocabulary(TranscriptionEngine& engine, const base::SettingsStore& settings) {
  if (auto* whisper = dynamic_cast<WhisperService*>(&engine)) whisper->setVocabulary(readVocabularySettings(settings));
}

std::string vocabularyPromptText(std::string_view vocabulary) {
  std::string out = " ";
  // A flag is needed because out already holds the leading space and so is never empty.
  bool first = true;
  for (auto line : lines(vocabulary)) {
    const auto term = trimSpaces(line);
    if (term.empty()) continue;
    if (!first) out += ", ";
    out += term;
    first = false;
  }
  return out;
}

std::vector<int> vocabularyPromptTokens(std::string_view vocabulary, const WhisperPipeline::Tokenizer* tokenizer) {
  if (vocabulary.empty() || !tokenizer) return {};
  const std::string text = vocabularyPromptText(vocabulary);
  // A vocabulary of blank lines becomes a lone space, which could still encode to a token;
  // returning none keeps the service from treating it as a vocabulary.
  if (trimSpaces(text).empty()) return {};
  const int firstSpecial = tokenizer->firstSpecialId();
  std::vector<int> ids;
  for (int id : tokenizer->encode(text)) {
    if (id < firstSpecial) ids.push_back(id);
  }
  return ids;
}

}  // namespace mirel::transcription
