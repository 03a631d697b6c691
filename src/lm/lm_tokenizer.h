#pragma once
// The tokenizer of a Llama 3 or Qwen2 checkpoint, read from its
// tokenizer.json (byte-level BPE: vocabulary, merges, added tokens, the Split
// pattern, a Digits step before it, ignore_merges, an NFC normaliser), tokenizer_config.json (chat
// template, BOS and EOS tokens) or chat_template.jinja, and
// generation_config.json (more stop ids). Added tokens are matched in the
// text before anything else; no BOS is added (templates write their own).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/bpe_tokenizer.h"

namespace mirel::lm {

class Tokenizer {
 public:
  // Throws ModelLoadError naming the file and the fault, also for a token
  // id at or beyond `vocabularyLimit` (the model's embedding rows).
  static Tokenizer fromFolder(const std::filesystem::path& folder, int vocabularyLimit,
                              const std::vector<int>& configStopIds = {});

  std::vector<int> encode(std::string_view text) const;
  // Raw bytes of the ids (added tokens spelled out), possibly cut UTF-8.
  std::string decodeBytes(std::span<const int> ids) const;
  std::string decode(std::span<const int> ids) const;

  const std::optional<std::string>& chatTemplate() const { return chatTemplate_; }
  const std::string& bosToken() const { return bosToken_; }
  const std::string& eosToken() const { return eosToken_; }
  const std::set<int>& stopIds() const { return stopIds_; }
  int vocabularySize() const { return bpe_->vocabularySize(); }

 private:
  std::shared_ptr<const text::BpeTokenizer> bpe_;
  std::optional<std::string> chatTemplate_;
  std::string bosToken_, eosToken_;
  std::set<int> stopIds_;
};

// Turns generated ids into pieces of whole UTF-8 characters: bytes of a
// character cut between tokens wait for the rest; a sequence that can no
// longer become valid is given out as U+FFFD.
class StreamingDecoder {
 public:
  explicit StreamingDecoder(const Tokenizer& tokenizer) : tokenizer_(tokenizer) {}
  // The text that became complete with this id (may be empty).
  std::string push(int id);
  // Whatever is still held, repaired.
  std::string flush();

 private:
  const Tokenizer& tokenizer_;
  std::string pending_;
};

}  // namespace mirel::lm
