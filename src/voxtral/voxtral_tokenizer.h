#pragma once
// The Tekken tokenizer of a Voxtral model folder, read from tekken.json: the
// id space (special ids first, then one id per byte token), the BOS, EOS and
// streaming-pad ids, ids to text, and the byte tokens written in Latin script.
//
//   auto tok = VoxtralTokenizer::load(folder / "tekken.json");
//   std::string text = tok.decode(ids);   // specials and unknown ids dropped
//   if (id == tok.eosTokenId()) ...
//
// Load failures throw transcription::TranscriptionEngineError::tokenizerLoadFailed.
// A loaded tokenizer is immutable; copies share its tables and may be read
// from any thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirel::voxtral {

// The byte table: entry r holds the bytes of the byte token of rank r, empty
// where the file gives none. Ranks that no entry names take no memory.
class VoxtralVocabBytes {
 public:
  std::size_t size() const { return count_; }
  std::string_view operator[](std::size_t rank) const {
    const Span& s = spans_.get()[rank];
    return std::string_view(bytes_).substr(s.offset, s.length);
  }

 private:
  friend class VoxtralTokenizer;
  struct Span {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
  };
  struct Free {
    void operator()(Span* p) const;
  };
  std::string bytes_;  // every token's bytes, one after another
  std::unique_ptr<Span, Free> spans_;
  std::size_t count_ = 0;
};

class VoxtralTokenizer {
 public:
  static VoxtralTokenizer load(const std::filesystem::path& file);

  // Byte tokens' bytes in order, as UTF-8 with each ill-formed part replaced
  // by U+FFFD; special ids and ids outside the table give nothing. Never fails.
  std::string decode(std::span<const std::int32_t> ids) const;

  std::int32_t numSpecialTokens() const { return numSpecialTokens_; }
  // num_vocab_tokens + default_num_special_tokens, below 2^31.
  std::int32_t vocabSize() const { return vocabSize_; }
  std::int32_t bosTokenId() const { return bosTokenId_; }
  std::int32_t eosTokenId() const { return eosTokenId_; }
  std::int32_t streamingPadTokenId() const { return streamingPadTokenId_; }
  const VoxtralVocabBytes& vocabBytes() const { return tables_->vocabBytes; }
  const std::map<std::int64_t, std::string>& specialTokenStrings() const { return tables_->specialTokenStrings; }
  // Ids of the byte tokens in Latin script, ascending.
  const std::vector<std::int32_t>& latinScriptTokenIds() const { return tables_->latinScriptTokenIds; }

  // Used when the file has no "special_tokens" (it has no streaming pad).
  static const std::vector<std::pair<std::int64_t, std::string>>& defaultSpecialTokens();
  static std::vector<std::int32_t> computeLatinScriptTokenIds(const VoxtralVocabBytes& vocabBytes,
                                                              std::int32_t numSpecialTokens);
  // Bytes that are not well-formed UTF-8 on their own count as Latin; text
  // does when every character lies in U+0000-024F, U+2000-206F or U+20A0-20CF.
  static bool isLatinScript(std::string_view bytes);

 private:
  struct Tables {
    VoxtralVocabBytes vocabBytes;
    std::map<std::int64_t, std::string> specialTokenStrings;
    std::vector<std::int32_t> latinScriptTokenIds;
  };
  VoxtralTokenizer() = default;

  std::int32_t numSpecialTokens_ = 0;
  std::int32_t vocabSize_ = 0;
  std::int32_t bosTokenId_ = 0;
  std::int32_t eosTokenId_ = 0;
  std::int32_t streamingPadTokenId_ = 0;
  std::shared_ptr<const Tables> tables_;
};

}  // namespace mirel::voxtral
