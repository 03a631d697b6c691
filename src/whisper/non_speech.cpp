#include "whisper/non_speech.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <string>

#include "whisper/tokenizer.h"

namespace mirel::whisper {

namespace {

// Whether any letter or digit of any script occurs in `text`.
bool hasLetterOrDigit(std::string_view text) {
  struct Pattern {
    pcre2_code* code = nullptr;
    Pattern() {
      int error = 0;
      PCRE2_SIZE offset = 0;
      const std::string_view pattern = R"([\p{L}\p{N}])";
      code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                           &error, &offset, nullptr);
    }
    ~Pattern() { pcre2_code_free(code); }
  };
  static const Pattern pattern;
  if (!pattern.code) return true;  // cannot tell: treat as speech, never drop words
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(pattern.code, nullptr), pcre2_match_data_free);
  // Valid UTF-8 only (sanitised by the caller), so the check can be skipped.
  return pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, PCRE2_NO_UTF_CHECK,
                     match.get(), nullptr) >= 0;
}

}  // namespace

bool isNonSpeechAnnotation(std::string_view raw) {
  const std::string valid = sanitizeUtf8(raw);
  const std::string_view text = valid;
  std::string outside;
  bool labelled = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char open = text[i];
    const char close = open == '[' ? ']' : open == '(' ? ')' : open == '*' ? '*' : '\0';
    const std::size_t end = close ? text.find(close, i + 1) : std::string_view::npos;
    if (end == std::string_view::npos) {
      outside += open;
      ++i;
      continue;
    }
    if (hasLetterOrDigit(text.substr(i + 1, end - i - 1))) labelled = true;
    outside += ' ';
    i = end + 1;
  }
  return labelled && !hasLetterOrDigit(outside);
}

}  // namespace mirel::whisper
