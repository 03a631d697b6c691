/*
 * Builds a tokenizer from tokenizer.json text and answers lookups on it. fromJson turns the
 * vocabulary and merges into the configuration of the BPE core, collects the added tokens by
 * content, draws the special ids from them and checks their order, and constructs the core last.
 * encode and decode then delegate to that core, with decode dropping non-text ids first. The
 * remaining methods only read the Impl that fromJson filled.
 */
#include "whisper/tokenizer.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "text/bpe_tokenizer.h"
#include "text/byte_level.h"
#include "text/tokenizer_error.h"
#include "whisper/engine_error.h"

namespace mirel::whisper {

// bpe is optional only because the core is constructed last, from a finished configuration; it is
// set in every Tokenizer that fromJson returns.
struct Tokenizer::Impl {
  std::optional<text::BpeTokenizer> bpe;  // the text tokens, as raw bytes
  std::unordered_map<std::string, int> added;  // content -> id
  SpecialTokens special;
  int size = 0;
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from tokenizer has a null impl_, so it may only be assigned to or destroyed.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Tokenizer Tokenizer::fromFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw EngineError(file.filename().string() + ": cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  return fromJson(text.str(), file.filename().string());
}

Tokenizer Tokenizer::fromJson(std::string_view json, const std::string& origin) {
  // Returns the error instead of throwing it, so each call site reads "throw fail(...)" and
  // visibly ends there.
  auto fail = [&](const std::string& why) { return EngineError(origin + ": " + why); };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    throw fail(std::string("not valid JSON (") + e.what() + ")");
  }
  if (!doc.is_object() || !doc.contains("model") || !doc["model"].is_object())
    throw fail("no \"model\" object");
  const auto& model = doc["model"];
  // A missing type is taken to be BPE.
  if (model.value("type", std::string("BPE")) != "BPE") throw fail("model type is not BPE");
  if (!model.contains("vocab") || !model["vocab"].is_object()) throw fail("no model.vocab object");

  auto impl = std::make_unique<Impl>();
  int maxId = -1;
  // The file spells tokens in GPT-2's byte-level alphabet; the core takes
  // their bytes. A spelling outside that alphabet can never come out of a
  // merge, so such an entry is left out.
  text::BpeTokenizer::Config bpe;
  bpe.splitPattern = std::string(text::kGpt2SplitPattern);
  for (const auto& [token, id] : model["vocab"].items()) {
    // The bounds are tested as long long, so the later get<int> cannot wrap.
    if (!id.is_number_integer() || id.get<long long>() < 0 || id.get<long long>() > 10'000'000)
      throw fail("vocab entry \"" + token + "\" has no valid id");
    // Counted before the spelling is decoded, so an entry left out of the vocabulary still counts
    // towards the size.
    maxId = std::max(maxId, id.get<int>());
    if (auto bytes = text::byteLevelDecode(token)) bpe.vocabulary.emplace_back(std::move(*bytes), id.get<int>());
  }
  if (model.contains("merges") && model["merges"].is_array()) {
    // Serves only the error message. A merge's real rank is its position in bpe.merges, so each
    // entry must append exactly one pair: if the second of three is unusable, an empty pair holds
    // its place and the third keeps index 2.
    int rank = 0;
    for (const auto& m : model["merges"]) {
      std::string left, right;
      if (m.is_string()) {
        const std::string both = m.get<std::string>();
        // The byte-level alphabet spells the space byte as another character, so a raw space can
        // only be the separator: "hel lo" gives "hel" and "lo". Without a space both halves stay
        // empty and the entry becomes a placeholder.
        const auto space = both.find(' ');
        if (space != std::string::npos) left = both.substr(0, space), right = both.substr(space + 1);
      } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
        left = m[0].get<std::string>();
        right = m[1].get<std::string>();
      } else {
        throw fail("merge " + std::to_string(rank) + " is neither \"a b\" nor [a, b]");
      }
      ++rank;
      auto l = text::byteLevelDecode(left), r = text::byteLevelDecode(right);
      // Keeps the ranks of the rest; a pair outside the alphabet never matches.
      if (l && r && !l->empty() && !r->empty()) {
        bpe.merges.emplace_back(std::move(*l), std::move(*r));
      } else {
        bpe.merges.emplace_back(std::string(), std::string());
      }
    }
  }
  if (doc.contains("added_tokens") && doc["added_tokens"].is_array()) {
    for (const auto& t : doc["added_tokens"]) {
      if (!t.contains("id") || !t["id"].is_number_integer() || !t.contains("content") || !t["content"].is_string())
        throw fail("an added token lacks its id or content");
      const int id = t["id"].get<int>();
      if (id < 0) throw fail("added token with negative id");
      // If a content is listed twice, the later id wins.
      impl->added[t["content"].get<std::string>()] = id;
      // Added tokens may lie above the vocabulary's ids, so they raise the size too.
      maxId = std::max(maxId, id);
    }
  }

  // Tries the spellings in order and returns the first one present. A file with only
  // <|nocaptions|> therefore still yields noSpeech; with neither, the error names <|nospeech|>.
  auto required = [&](std::initializer_list<const char*> names) {
    for (const char* n : names)
      if (auto it = impl->added.find(n); it != impl->added.end()) return it->second;
    throw fail(std::string("the special token ") + *names.begin() + " is missing");
  };
  auto optional = [&](const char* n) {
    auto it = impl->added.find(n);
    return it == impl->added.end() ? -1 : it->second;
  };
  SpecialTokens& sp = impl->special;
  sp.endOfText = required({"<|endoftext|>"});
  sp.startOfTranscript = required({"<|startoftranscript|>"});
  sp.translate = required({"<|translate|>"});
  sp.transcribe = required({"<|transcribe|>"});
  sp.startOfLm = optional("<|startoflm|>");
  sp.startOfPrevious = required({"<|startofprev|>"});
  sp.noSpeech = required({"<|nospeech|>", "<|nocaptions|>"});
  sp.noTimestamps = required({"<|notimestamps|>"});
  sp.timestampBegin = sp.noTimestamps + 1;
  // isText takes every id from 0 up to <|endoftext|> as text, so a special token below it would be
  // decoded as words. startOfLm is not in the list because it may be -1.
  for (int id : {sp.startOfTranscript, sp.translate, sp.transcribe, sp.startOfPrevious, sp.noSpeech, sp.noTimestamps})
    if (id < sp.endOfText) throw fail("special token id " + std::to_string(id) + " lies below <|endoftext|>");
  // isTimestamp accepts every id from timestampBegin up. With <|notimestamps|> at 50 and
  // <|nospeech|> at 52, timestamps would begin at 51 and 52 would pass for one.
  if (sp.noTimestamps < std::max({sp.translate, sp.transcribe, sp.startOfPrevious, sp.noSpeech}))
    throw fail("<|notimestamps|> is not the last special token before the timestamps");

  static const std::regex languagePattern(R"(<\|([a-z]{2,3})\|>)");
  for (const auto& [content, id] : impl->added) {
    std::smatch m;
    // The pattern alone could match an unrelated short token; the id must also lie between
    // <|startoftranscript|> and <|translate|>. The captured group is the bare code, "de" for
    // <|de|>.
    if (id > sp.startOfTranscript && id < sp.translate && std::regex_match(content, m, languagePattern))
      sp.languages.emplace_back(m[1].str(), id);
  }
  // The map iterates in no fixed order, so sorting is what gives the list its id order.
  std::sort(sp.languages.begin(), sp.languages.end(), [](auto& a, auto& b) { return a.second < b.second; });

  impl->size = maxId + 1;
  try {
    // The core rejects a bad configuration with its own error type, which is turned into an
    // EngineError here. bpe is moved from and must not be used afterwards.
    impl->bpe.emplace(std::move(bpe));
  } catch (const text::TokenizerError& e) {
    throw fail(e.what());
  }
  return Tokenizer(std::move(impl));
}

std::vector<int> Tokenizer::encode(std::string_view text) const { return impl_->bpe->encodeOrdinary(text); }

std::string Tokenizer::decode(const std::vector<int>& ids) const {
  std::vector<int> text;
  text.reserve(ids.size());
  for (int id : ids)
    if (isText(id)) text.push_back(id);
  // The whole list goes in one call, since a character's bytes may be spread over several tokens
  // and are valid UTF-8 only when joined.
  return impl_->bpe->decode(text);
}

const SpecialTokens& Tokenizer::special() const { return impl_->special; }

// Expects the bare code, such as "de", and not the token text <|de|>.
std::optional<int> Tokenizer::languageToken(std::string_view code) const {
  for (const auto& [c, id] : impl_->special.languages)
    if (c == code) return id;
  return std::nullopt;
}

std::optional<std::string> Tokenizer::languageCode(int id) const {
  for (const auto& [c, i] : impl_->special.languages)
    if (i == id) return c;
  return std::nullopt;
}

int Tokenizer::vocabularySize() const { return impl_->size; }

// Added tokens come first, so a content found in both places gets its added id. Otherwise the
// content is read in the file's byte-level spelling, so a word with a leading space must be given
// with that alphabet's character for the space, not a raw one.
std::optional<int> Tokenizer::tokenId(std::string_view content) const {
  const std::string key(content);
  if (auto it = impl_->added.find(key); it != impl_->added.end()) return it->second;
  if (auto bytes = text::byteLevelDecode(content)) return impl_->bpe->tokenId(*bytes);
  return std::nullopt;
}

}  // namespace mirel::whisper
