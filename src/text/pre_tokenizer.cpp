/*
 * Compiles a pattern once, then walks a text from match to match and passes each match to a
 * callback as a view into the caller's text. The compiled code and the limits are only read while
 * matching, and each walk creates its own match data, which is what lets threads share one object.
 */
#include "text/pre_tokenizer.h"

// Must come before the include: it makes the unsuffixed PCRE2 names mean the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "text/tokenizer_error.h"

namespace mirel::text {

struct PreTokenizer::Impl {
  struct CodeDeleter {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
  };
  struct ContextDeleter {
    void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
  };
  std::unique_ptr<pcre2_code, CodeDeleter> code;
  std::unique_ptr<pcre2_match_context, ContextDeleter> context;
};

PreTokenizer::PreTokenizer(std::string_view pattern, unsigned matchLimit) : impl_(std::make_unique<Impl>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // UTF makes the pattern match code points instead of bytes; UCP extends classes such as \s to
  // Unicode.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw TokenizerError("the split pattern does not compile at offset " + std::to_string(offset) + ": " +
                         reinterpret_cast<const char*>(message));
  }
  impl_->code.reset(code);
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is unavailable
  impl_->context.reset(pcre2_match_context_create(nullptr));
  pcre2_set_match_limit(impl_->context.get(), matchLimit);
  pcre2_set_depth_limit(impl_->context.get(), matchLimit);
}

PreTokenizer::PreTokenizer(PreTokenizer&&) noexcept = default;
PreTokenizer& PreTokenizer::operator=(PreTokenizer&&) noexcept = default;
PreTokenizer::~PreTokenizer() = default;

void PreTokenizer::forEachPiece(std::string_view text, const std::function<void(std::string_view)>& piece) const {
  // Owned by a smart pointer so that it is freed even when the callback or a failed match throws.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(impl_->code.get(), nullptr), &pcre2_match_data_free);
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  PCRE2_SIZE start = 0;
  while (start < text.size()) {
    // Validated by the caller once; PCRE2's own check would rescan the rest
    // of the text for every piece.
    const int rc = pcre2_match(impl_->code.get(), subject, text.size(), start, PCRE2_NO_UTF_CHECK, match.get(),
                               impl_->context.get());
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(rc, message, sizeof message);
      throw TokenizerError("the split pattern fails at byte " + std::to_string(start) + ": " +
                           reinterpret_cast<const char*>(message));
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.get());
    if (ov[1] == ov[0]) {  // an empty match: step over one character, never loop forever
      // The next start must be a character boundary, since PCRE2 is told not to check. With the
      // pattern "x*" on "éx", the empty match at 0 moves start past both bytes of "é" to 2, where
      // "x" matches.
      ++start;
      while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
      continue;
    }
    piece(text.substr(ov[0], ov[1] - ov[0]));
    // The search resumes by offset in the full text, so lookbehinds still see what came before.
    start = ov[1];
  }
}

// The views are valid only as long as the caller's text.
std::vector<std::string_view> PreTokenizer::split(std::string_view text) const {
  std::vector<std::string_view> out;
  forEachPiece(text, [&](std::string_view p) { out.push_back(p); });
  return out;
}

}  // namespace mirel::text
