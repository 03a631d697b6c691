#pragma once
// The byte-pair encoding core that the model families' tokenizers build on.
// It works on raw bytes: a vocabulary maps byte strings to ids, merges rank
// pairs of byte strings, a caller's PCRE2 pattern splits text into pieces,
// and special tokens are matched by their exact text when asked to.
//
//   BpeTokenizer::Config config;
//   config.vocabulary = {{"a", 0}, {"b", 1}, {"ab", 2}};
//   config.merges = {{"a", "b"}};                 // rank 0 merges first
//   config.splitPattern = std::string(kGpt2SplitPattern);
//   config.specialTokens = {{"<|end|>", 3}};
//   BpeTokenizer bpe(std::move(config));
//   bpe.encode("ab<|end|>");                       // {2, 3}
//   bpe.encodeOrdinary("ab<|end|>");               // specials as plain text
//   bpe.decode({2});                               // "ab"
//
// Without merges the rank of a pair is the id of the token the two make
// (tiktoken-style ranked vocabularies, whose ids follow their ranks).
// A symbol the vocabulary lacks after merging falls back to its single
// bytes; bytes the vocabulary lacks are dropped. Immutable once built; may be
// shared between threads (piece results are cached under a lock).
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/pre_tokenizer.h"

namespace mirel::text {

class BpeTokenizer {
 public:
  struct Config {
    // Token bytes and id; ids need not be dense, two tokens may not share one.
    std::vector<std::pair<std::string, int>> vocabulary;
    // Pairs in rank order (the first merges first); empty: ranked by id.
    std::vector<std::pair<std::string, std::string>> merges;
    // PCRE2 pattern; empty: the whole text is one piece.
    std::string splitPattern;
    // Exact texts and ids, outside the merge vocabulary's id range or not.
    std::vector<std::pair<std::string, int>> specialTokens;
    // A piece that is itself a vocabulary token is that token, merges or not
    // (Llama 3's tokenizer.json sets ignore_merges).
    bool ignoreMerges = false;
    // Text is brought to Unicode NFC before splitting (Qwen2's normaliser);
    // special texts are matched before.
    bool normalizeNfc = false;
    // Numbers (Unicode category N) split off before the pattern runs on the
    // text between them: each character alone, or each run whole.
    enum class Digits { kept, individual, runs };
    Digits digits = Digits::kept;
    // Backtracking limit of one split match.
    unsigned matchLimit = kDefaultMatchLimit;
  };

  // Throws TokenizerError for a negative or shared id or a bad pattern.
  explicit BpeTokenizer(Config config);
  BpeTokenizer(BpeTokenizer&&) noexcept;
  BpeTokenizer& operator=(BpeTokenizer&&) noexcept;
  ~BpeTokenizer();

  // Special-token texts inside `text` are ordinary text. Invalid UTF-8 is
  // replaced by U+FFFD first.
  std::vector<int> encodeOrdinary(std::string_view text) const;
  // Each special-token text (the longest one where several start at the same
  // place) becomes its id; the text between them is encoded as ordinary.
  std::vector<int> encode(std::string_view text) const;

  // The bytes of the ids in order, which need not be valid UTF-8; unknown
  // ids are skipped, as are special ones unless asked for.
  std::string decodeBytes(std::span<const int> ids, bool includeSpecial = false) const;
  // decodeBytes with invalid UTF-8 replaced by U+FFFD.
  std::string decode(std::span<const int> ids, bool includeSpecial = false) const;

  std::optional<int> tokenId(std::string_view bytes) const;
  std::optional<int> specialTokenId(std::string_view text) const;
  // The bytes of a vocabulary or special token.
  std::optional<std::string> tokenBytes(int id) const;
  bool isSpecial(int id) const;
  // One past the highest id of any token.
  int vocabularySize() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirel::text
