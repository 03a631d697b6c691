/*
 * Turns a tekken.json file into a tokenizer that can decode ids to text. Loading parses the JSON,
 * reads the two sizes from its config, fills one block of tables, looks up the three special ids
 * that must exist and lists the byte tokens made of Latin text. The sizes come first because they
 * fix the id layout used everywhere after: special tokens take the ids from 0 up, and the byte
 * token of rank r has the id special count + r. Decoding undoes that shift and joins the raw
 * bytes.
 */
#include "voxtral/voxtral_tokenizer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/logging.h"
#include "transcription/transcription_engine_error.h"
#include "text/utf8.h"
#include "voxtral/json_fields.h"

namespace mirel::voxtral {

namespace {

using transcription::TranscriptionEngineError;
using namespace json_fields;

const base::Logger& logger() {
  static const base::Logger instance("VoxtralTokenizer", "com.mirel.app");
  return instance;
}

[[noreturn]] void cannotParse(const std::string& why) {
  throw TranscriptionEngineError::tokenizerLoadFailed("Cannot parse tekken.json: " + why);
}

std::string readWhole(const std::filesystem::path& file) {
  std::error_code ec;
  // On some platforms a directory opens as a stream and only fails on reading, so it is ruled out
  // first. With the error code overload a missing path gives false instead of throwing, and the
  // open below reports it with its errno text.
  if (std::filesystem::is_directory(file, ec))
    throw TranscriptionEngineError::tokenizerLoadFailed("Cannot read tekken.json: " + file.string() +
                                                        ": Is a directory");
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw TranscriptionEngineError::tokenizerLoadFailed("Cannot read tekken.json: " + file.string() + ": " +
                                                        std::strerror(errno));
  std::ostringstream text;
  // An empty file inserts nothing and marks only the output stream as failed; the empty string
  // returned is then rejected by the JSON parser.
  text << in.rdbuf();
  if (in.bad())
    throw TranscriptionEngineError::tokenizerLoadFailed("Cannot read tekken.json: " + file.string() + ": " +
                                                        std::strerror(errno));
  return std::move(text).str();
}

// The "config" sizes; the engine builds int32 id arrays, so the whole id
// space must fit one.
std::pair<std::int32_t, std::int32_t> readCounts(const Json& doc) {
  const Json& config = requireObject(doc, "config", "");
  const std::int64_t vocab = requireInteger(config, "num_vocab_tokens", "config");
  const std::int64_t special = requireInteger(config, "default_num_special_tokens", "config");
  // Negative values must go before the limit check, whose subtraction relies on both being
  // non-negative.
  for (const auto& [key, value] : {std::pair{"config.num_vocab_tokens", vocab},
                                   std::pair{"config.default_num_special_tokens", special}})
    if (value < 0) cannotParse(std::string(key) + " must not be negative (got " + std::to_string(value) + ")");
  constexpr std::int64_t kIdLimit = std::numeric_limits<std::int32_t>::max();
  // Compared by subtraction so that the sum is never formed from unchecked values. 2147483646 + 1
  // passes, as the sum still fits an int32; 2147483647 + 1 fails because 1 > 0.
  if (vocab > kIdLimit || special > kIdLimit - vocab)
    cannotParse("config.num_vocab_tokens + config.default_num_special_tokens must be below 2^31 (got " +
                std::to_string(vocab) + " + " + std::to_string(special) + ")");
  return {static_cast<std::int32_t>(vocab), static_cast<std::int32_t>(special)};
}

}  // namespace

// The spans come from calloc, so they must go back through free; the default deleter would be
// undefined behaviour.
void VoxtralVocabBytes::Free::operator()(Span* p) const { std::free(p); }

const std::vector<std::pair<std::int64_t, std::string>>& VoxtralTokenizer::defaultSpecialTokens() {
  static const std::vector<std::pair<std::int64_t, std::string>> table = {
      {0, "<unk>"},
      {1, "<s>"},
      {2, "</s>"},
      {3, "[INST]"},
      {4, "[/INST]"},
      {5, "[AVAILABLE_TOOLS]"},
      {6, "[/AVAILABLE_TOOLS]"},
      {7, "[TOOL_RESULTS]"},
      {8, "[/TOOL_RESULTS]"},
      {9, "[TOOL_CALLS]"},
      {10, "[IMG]"},
      {11, "<pad>"},
      {12, "[IMG_BREAK]"},
      {13, "[IMG_END]"},
      {14, "[PREFIX]"},
      {15, "[MIDDLE]"},
      {16, "[SUFFIX]"},
      {17, "[SYSTEM_PROMPT]"},
      {18, "[/SYSTEM_PROMPT]"},
      {19, "[TOOL_CONTENT]"},
  };
  return table;
}

VoxtralTokenizer VoxtralTokenizer::load(const std::filesystem::path& file) {
  logger().info("Loading Tekken tokenizer from: %s", file.string());
  const std::string text = readWhole(file);

  VoxtralTokenizer tok;
  auto tables = std::make_shared<Tables>();
  try {
    // Lives only inside the try block, so whatever the tokenizer keeps is copied into the tables
    // before the block ends.
    Json doc;
    try {
      doc = Json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      cannotParse(e.what());
    }
    expectObject(doc, "");
    const Json& vocab = requireArray(doc, "vocab", "");
    const Json* specials = optionalArray(doc, "special_tokens", "");
    const auto [numVocab, numSpecial] = readCounts(doc);
    tok.numSpecialTokens_ = numSpecial;
    tok.vocabSize_ = numVocab + numSpecial;

    // Byte table. calloc leaves the pages of ranks no entry names untouched,
    // so a large count with few entries costs address space, not memory.
    VoxtralVocabBytes& table = tables->vocabBytes;
    // calloc may return null for zero elements, which the check below would take for a failed
    // allocation.
    if (numVocab > 0) {
      table.spans_.reset(static_cast<VoxtralVocabBytes::Span*>(std::calloc(numVocab, sizeof(VoxtralVocabBytes::Span))));
      if (!table.spans_) cannotParse("the byte table of " + std::to_string(numVocab) + " tokens cannot be allocated");
    }
    table.count_ = static_cast<std::size_t>(numVocab);
    for (std::size_t i = 0; i < vocab.size(); ++i) {
      const std::string path = elementPath("vocab", i);
      expectObject(vocab[i], path);
      const std::int64_t rank = requireInteger(vocab[i], "rank", path);
      const std::string encoded = requireString(vocab[i], "token_bytes", path);
      // Entries beyond the configured count are dropped, but only after their fields were read, so
      // a malformed entry fails the load even at a rank that is not kept.
      if (rank < 0 || rank >= numVocab) continue;
      const auto bytes = base::base64Decode(encoded);
      // The rank keeps its zeroed span, the same state as a rank that no entry names.
      if (!bytes) continue;
      // Spans hold 32-bit offsets and lengths, so the joined bytes must stay within that range for
      // the casts below to be exact.
      if (table.bytes_.size() + bytes->size() > std::numeric_limits<std::uint32_t>::max())
        cannotParse("the byte table of " + std::to_string(numVocab) + " tokens cannot be allocated");
      // The current size is the start of the new token, so the span is written before the append.
      // With 5 bytes stored, a 3-byte token gets {5, 3} and the total becomes 8. A repeated rank
      // takes the later span; the earlier bytes stay behind unreferenced.
      table.spans_.get()[rank] = {static_cast<std::uint32_t>(table.bytes_.size()),
                                  static_cast<std::uint32_t>(bytes->size())};
      table.bytes_ += *bytes;
    }

    if (specials != nullptr) {
      for (std::size_t i = 0; i < specials->size(); ++i) {
        const std::string path = elementPath("special_tokens", i);
        expectObject((*specials)[i], path);
        const std::int64_t rank = requireInteger((*specials)[i], "rank", path);
        // When a rank is listed twice, the later string replaces the earlier one.
        tables->specialTokenStrings[rank] = requireString((*specials)[i], "token_str", path);
      }
    } else {
      for (const auto& [rank, str] : defaultSpecialTokens()) tables->specialTokenStrings[rank] = str;
    }
  } catch (const FieldError& e) {
    cannotParse(e.what());
  } catch (const std::bad_alloc&) {
    // Also reached when parsing itself runs out of memory, since the inner handler takes only the
    // JSON library's exceptions.
    cannotParse("the tables do not fit in memory");
  }

  // Text to rank; the map walks ranks in ascending order, so the lowest wins.
  std::unordered_map<std::string_view, std::int64_t> rankOf;
  // The keys are views into the strings of this map, so it must not change while rankOf is in use.
  for (const auto& [rank, str] : tables->specialTokenStrings) {
    const auto [it, inserted] = rankOf.emplace(str, rank);
    if (!inserted)
      logger().warning("Special token %s appears at ranks %ld and %ld; using %ld", str, it->second, rank, it->second);
  }
  struct Required {
    const char* text;
    const char* missing;
    std::int32_t* id;
  };
  const Required required[] = {
      {"<s>", "BOS token <s> not found in special tokens", &tok.bosTokenId_},
      {"</s>", "EOS token </s> not found in special tokens", &tok.eosTokenId_},
      {"[STREAMING_PAD]", "[STREAMING_PAD] token not found in special tokens", &tok.streamingPadTokenId_},
  };
  for (const auto& r : required)
    if (!rankOf.contains(r.text)) throw TranscriptionEngineError::tokenizerLoadFailed(r.missing);
  // A rank outside the special ids would alias a byte token or leave the
  // embedding table.
  for (const auto& r : required) {
    // With 1000 special tokens, rank 1000 is refused: decode would read that id as byte token 0.
    const std::int64_t rank = rankOf.at(r.text);
    if (rank < 0 || rank >= tok.numSpecialTokens_)
      throw TranscriptionEngineError::tokenizerLoadFailed(
          std::string(r.text) + " token has rank " + std::to_string(rank) + ", outside the special ids 0 to " +
          std::to_string(static_cast<std::int64_t>(tok.numSpecialTokens_) - 1));
    *r.id = static_cast<std::int32_t>(rank);
  }

  tables->latinScriptTokenIds = computeLatinScriptTokenIds(tables->vocabBytes, tok.numSpecialTokens_);
  logger().info("Tekken tokenizer loaded: vocab=%ld, special=%ld, BOS=%ld, EOS=%ld, STREAMING_PAD=%ld, latinTokens=%ld",
                tables->vocabBytes.size(), tok.numSpecialTokens_, tok.bosTokenId_, tok.eosTokenId_,
                tok.streamingPadTokenId_, tables->latinScriptTokenIds.size());
  // Handed over only now, when every check has passed; moving the pointer leaves the tables where
  // they are.
  tok.tables_ = std::move(tables);
  return tok;
}

// Bytes of all ids are joined before the UTF-8 repair, because one character may be split over
// tokens: C3 and A9 are each invalid alone but together form é. Special ids and ids past the table
// add nothing; with 1000 special tokens, id 5 gives index -995 and is skipped, while id 1005 reads
// rank 5.
std::string VoxtralTokenizer::decode(std::span<const std::int32_t> ids) const {
  const VoxtralVocabBytes& table = tables_->vocabBytes;
  std::string bytes;
  bytes.reserve(ids.size() * 4);
  for (const std::int32_t id : ids) {
    // Widened first, so that a very negative id cannot overflow in the subtraction.
    const std::int64_t index = static_cast<std::int64_t>(id) - numSpecialTokens_;
    if (index < 0 || index >= static_cast<std::int64_t>(table.size())) continue;
    bytes += table[static_cast<std::size_t>(index)];
  }
  return text::sanitizeUtf8(bytes);
}

// True when every code point lies in the accepted ranges: up to U+024F (ASCII and accented Latin
// letters), general punctuation, or currency signs. The euro sign U+20AC passes, Cyrillic U+0434
// does not. Bytes that are not whole UTF-8 also pass, since a fragment of a character does not
// show its script.
bool VoxtralTokenizer::isLatinScript(std::string_view bytes) {
  if (!text::isWellFormedUtf8(bytes)) return true;
  for (const char32_t c : text::decodeUtf8(bytes)) {
    const bool latin = c <= 0x024F || (c >= 0x2000 && c <= 0x206F) || (c >= 0x20A0 && c <= 0x20CF);
    if (!latin) return false;
  }
  return true;
}

std::vector<std::int32_t> VoxtralTokenizer::computeLatinScriptTokenIds(const VoxtralVocabBytes& vocabBytes,
                                                                       std::int32_t numSpecialTokens) {
  std::vector<std::int32_t> ids;
  ids.reserve(vocabBytes.size() / 2);
  for (std::size_t i = 0; i < vocabBytes.size(); ++i) {
    const std::string_view bytes = vocabBytes[i];
    // Ranks without bytes would count as Latin, having no code point to reject, so they are
    // excluded here. The ids come out in ascending order, and the limit checked in readCounts
    // keeps the sum within int32.
    if (!bytes.empty() && isLatinScript(bytes)) ids.push_back(numSpecialTokens + static_cast<std::int32_t>(i));
  }
  return ids;
}

}  // namespace mirel::voxtral
