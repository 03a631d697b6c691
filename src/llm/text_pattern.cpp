/*
 * Compiles one regular expression with PCRE2 and searches texts for it. A failed compile logs the
 * error and leaves code_ null, which firstMatch turns into no match. A search makes its own match
 * data and only reads the compiled pattern, so one object can serve several threads. Matches come
 * back as byte offsets, so group() needs the same subject again.
 */
#include "llm/text_pattern.h"

// pcre2.h needs the code unit width defined before it is included; 8 selects the functions that
// work on bytes, as UTF-8 needs.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>

#include "base/logging.h"

namespace mirel::llm {

namespace {

// Per start position; far above what a sound pattern needs on a long answer,
// low enough that a pathological one gives up within milliseconds.
constexpr std::uint32_t kMatchLimit = 2'000'000;

}  // namespace

struct TextPattern::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Code() {
    if (context) pcre2_match_context_free(context);
    if (code) pcre2_code_free(code);
  }
};

std::string_view TextPattern::Match::group(std::string_view subject, std::size_t index) const {
  // An index the pattern lacks and a group that took no part both give an empty view.
  if (index >= ranges.size() || ranges[index].first == std::string_view::npos) return {};
  return subject.substr(ranges[index].first, ranges[index].second - ranges[index].first);
}

TextPattern::TextPattern(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    base::Logger("LLMService").error("Pattern failed to compile at %d: %s", static_cast<std::int64_t>(offset),
                                     reinterpret_cast<const char*>(message));
    return;
  }
  // Without JIT (some hardened kernels refuse executable memory) the
  // interpreter runs the same pattern.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = new Code;
  code_->code = code;
  code_->context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(code_->context, kMatchLimit);
}

TextPattern::~TextPattern() { delete code_; }

std::optional<TextPattern::Match> TextPattern::firstMatch(std::string_view subject, std::size_t from) const {
  if (!code_ || from > subject.size()) return std::nullopt;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code_->code, nullptr), &pcre2_match_data_free);
  if (!data) return std::nullopt;
  // Since the UTF check is skipped, `from` must also fall on the first byte of a character, not
  // inside one.
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from,
                             PCRE2_NO_UTF_CHECK, data.get(), code_->context);
  if (rc <= 0) return std::nullopt;  // no match, match limit, or any other failure
  const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data.get());
  const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
  Match match;
  match.ranges.reserve(pairs);
  for (std::uint32_t i = 0; i < pairs; ++i) {
    const PCRE2_SIZE begin = vector[2 * i];
    const PCRE2_SIZE end = vector[2 * i + 1];
    // rc is one more than the highest group that matched. With three groups of which only the
    // first took part, rc is 2 and pairs is 4, so entries 2 and 3 become npos.
    if (begin == PCRE2_UNSET || i >= static_cast<std::uint32_t>(rc)) {
      match.ranges.emplace_back(std::string_view::npos, std::string_view::npos);
    } else {
      match.ranges.emplace_back(begin, end);
    }
  }
  return match;
}

}  // namespace mirel::llm
