#pragma once
// Splits text into the pieces a BPE merges separately, by a PCRE2 pattern
// the model family supplies (GPT-2's, Llama 3's, Qwen2's...). The pattern is
// compiled once with UTF and Unicode properties, JIT when available; the
// object is immutable and may be shared between threads.
//
//   PreTokenizer split(kGpt2SplitPattern);
//   split.forEachPiece(utf8, [&](std::string_view piece) { ... });
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mirel::text {

// GPT-2's split, which Whisper uses.
inline constexpr std::string_view kGpt2SplitPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Backtracking steps one match may take: a pattern that explodes on some
// text (nested quantifiers) fails with TokenizerError instead of hanging.
inline constexpr unsigned kDefaultMatchLimit = 1'000'000;

class PreTokenizer {
 public:
  // Throws TokenizerError naming PCRE2's complaint and its offset.
  explicit PreTokenizer(std::string_view pattern, unsigned matchLimit = kDefaultMatchLimit);
  PreTokenizer(PreTokenizer&&) noexcept;
  PreTokenizer& operator=(PreTokenizer&&) noexcept;
  ~PreTokenizer();

  // The matches of the pattern in `text`, in order; text between matches is
  // not a piece. `text` must be valid UTF-8 (see sanitizeUtf8): it is not
  // checked again for each match. A match that reaches the match limit
  // throws TokenizerError rather than dropping the rest of the text.
  void forEachPiece(std::string_view text, const std::function<void(std::string_view)>& piece) const;
  std::vector<std::string_view> split(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirel::text
