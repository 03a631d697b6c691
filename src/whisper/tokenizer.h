#pragma once
// Whisper's byte-level BPE tokenizer, read from a Hugging Face tokenizer.json.
//
//   auto tok = Tokenizer::fromFile(folder / "tokenizer.json");
//   std::vector<int> ids = tok.encode(" hello world");
//   std::string text = tok.decode(ids);           // text tokens only
//   int eot = tok.special().endOfText;            // the first special id
//
// The file's byte-level vocabulary and merges feed the shared BPE core
// (text/bpe_tokenizer.h) with the GPT-2 split pattern. Special
// tokens are found by their content, never by a fixed id, so English-only,
// multilingual and large-v3 vocabularies all work. Timestamp tokens are the
// ids after <|notimestamps|> up to the model's vocabulary size.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/utf8.h"

namespace mirel::whisper {

struct SpecialTokens {
  int endOfText = -1;
  int startOfTranscript = -1;
  int translate = -1;
  int transcribe = -1;
  int startOfLm = -1;        // may be absent (-1)
  int startOfPrevious = -1;
  int noSpeech = -1;         // <|nospeech|> or the older <|nocaptions|>
  int noTimestamps = -1;
  int timestampBegin = -1;   // noTimestamps + 1
  // Language tokens (<|en|>, <|de|>, ...) in id order.
  std::vector<std::pair<std::string, int>> languages;
};

class Tokenizer {
 public:
  // Throws EngineError naming the file when it cannot be read or lacks a
  // required special token.
  static Tokenizer fromFile(const std::filesystem::path& file);
  static Tokenizer fromJson(std::string_view json, const std::string& origin = "tokenizer.json");

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Plain text to ids; special-token texts in `text` are ordinary text.
  // Invalid UTF-8 is replaced by U+FFFD first.
  std::vector<int> encode(std::string_view text) const;
  // Ids to text. Special, timestamp and unknown ids are skipped; bytes that do
  // not form valid UTF-8 become U+FFFD.
  std::string decode(const std::vector<int>& ids) const;

  const SpecialTokens& special() const;
  // The first special id: every id below it is text.
  int firstSpecialId() const { return special().endOfText; }
  bool isText(int id) const { return id >= 0 && id < firstSpecialId(); }
  bool isTimestamp(int id) const { return id >= special().timestampBegin; }
  std::optional<int> languageToken(std::string_view code) const;
  std::optional<std::string> languageCode(int id) const;
  // One past the highest id the file names (text, special or timestamp).
  int vocabularySize() const;
  // The id of a token by its exact content, for tests and suppression lists.
  std::optional<int> tokenId(std::string_view content) const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using text::sanitizeUtf8;

}  // namespace mirel::whisper
