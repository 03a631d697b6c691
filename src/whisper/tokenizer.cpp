#include "whisper/tokenizer.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <climits>
#include <fstream>
#include <limits>
#include <mutex>
#include <regex>
#include <sstream>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "whisper/engine_error.h"

namespace mirel::whisper {

namespace {

constexpr std::string_view kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 sequence at `i`, 0 when it is not valid.
std::size_t validSequenceLength(std::string_view s, std::size_t i, char32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t value, min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *cp = value;
  return len;
}

std::vector<char32_t> decodeUtf8(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = validSequenceLength(s, i, &cp);
    out.push_back(n == 0 ? U'\uFFFD' : cp);
    i += n == 0 ? 1 : n;
  }
  return out;
}

// GPT-2's reversible map from bytes to printable code points.
struct ByteAlphabet {
  std::array<std::string, 256> byteToText;
  std::unordered_map<char32_t, unsigned char> codeToByte;
  ByteAlphabet() {
    std::array<bool, 256> printable{};
    for (int b = '!'; b <= '~'; ++b) printable[b] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) printable[b] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) printable[b] = true;
    int next = 0;
    for (int b = 0; b < 256; ++b) {
      const char32_t cp = printable[b] ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + next++);
      appendUtf8(byteToText[b], cp);
      codeToByte[cp] = static_cast<unsigned char>(b);
    }
  }
};

const ByteAlphabet& byteAlphabet() {
  static const ByteAlphabet alphabet;
  return alphabet;
}

struct PcreCodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

}  // namespace

std::string sanitizeUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    const std::size_t n = validSequenceLength(bytes, i, &cp);
    if (n == 0) {
      appendUtf8(out, U'\uFFFD');
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

struct Tokenizer::Impl {
  std::unordered_map<std::string, int> vocab;
  std::vector<std::string> idToToken;  // byte-level text of text tokens
  std::unordered_map<std::string, int> mergeRanks;  // "left right" -> rank
  std::unordered_map<std::string, int> added;       // content -> id
  SpecialTokens special;
  int size = 0;
  std::unique_ptr<pcre2_code, PcreCodeDeleter> pattern;
  mutable std::mutex cacheMutex;
  mutable std::unordered_map<std::string, std::vector<int>> cache;

  std::vector<int> bpe(const std::string& piece) const;
};

std::vector<int> Tokenizer::Impl::bpe(const std::string& piece) const {
  {
    std::lock_guard lock(cacheMutex);
    if (auto it = cache.find(piece); it != cache.end()) return it->second;
  }
  const auto& alphabet = byteAlphabet();
  std::vector<std::string> symbols;
  symbols.reserve(piece.size());
  for (unsigned char b : piece) symbols.push_back(alphabet.byteToText[b]);

  while (symbols.size() > 1) {
    int bestRank = INT_MAX;
    std::size_t bestAt = 0;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      auto it = mergeRanks.find(symbols[i] + " " + symbols[i + 1]);
      if (it != mergeRanks.end() && it->second < bestRank) bestRank = it->second, bestAt = i;
    }
    if (bestRank == INT_MAX) break;
    const std::string left = symbols[bestAt], right = symbols[bestAt + 1];
    std::vector<std::string> merged;
    merged.reserve(symbols.size());
    for (std::size_t i = 0; i < symbols.size();) {
      if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
        merged.push_back(left + right);
        i += 2;
      } else {
        merged.push_back(symbols[i++]);
      }
    }
    symbols = std::move(merged);
  }

  std::vector<int> ids;
  for (const auto& s : symbols) {
    if (auto it = vocab.find(s); it != vocab.end()) {
      ids.push_back(it->second);
    } else {
      // A symbol the vocabulary lacks: fall back to its single bytes, which a
      // byte-level vocabulary always holds.
      for (char32_t cp : decodeUtf8(s)) {
        std::string one;
        appendUtf8(one, cp);
        if (auto b = vocab.find(one); b != vocab.end()) ids.push_back(b->second);
      }
    }
  }
  std::lock_guard lock(cacheMutex);
  if (cache.size() < 100000) cache.emplace(piece, ids);
  return ids;
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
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
  if (model.value("type", std::string("BPE")) != "BPE") throw fail("model type is not BPE");
  if (!model.contains("vocab") || !model["vocab"].is_object()) throw fail("no model.vocab object");

  auto impl = std::make_unique<Impl>();
  int maxId = -1;
  for (const auto& [token, id] : model["vocab"].items()) {
    if (!id.is_number_integer() || id.get<long long>() < 0 || id.get<long long>() > 10'000'000)
      throw fail("vocab entry \"" + token + "\" has no valid id");
    impl->vocab[token] = id.get<int>();
    maxId = std::max(maxId, id.get<int>());
  }
  if (model.contains("merges") && model["merges"].is_array()) {
    int rank = 0;
    for (const auto& m : model["merges"]) {
      std::string key;
      if (m.is_string()) {
        key = m.get<std::string>();
      } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
        key = m[0].get<std::string>() + " " + m[1].get<std::string>();
      } else {
        throw fail("merge " + std::to_string(rank) + " is neither \"a b\" nor [a, b]");
      }
      impl->mergeRanks.emplace(std::move(key), rank++);
    }
  }
  if (doc.contains("added_tokens") && doc["added_tokens"].is_array()) {
    for (const auto& t : doc["added_tokens"]) {
      if (!t.contains("id") || !t["id"].is_number_integer() || !t.contains("content") || !t["content"].is_string())
        throw fail("an added token lacks its id or content");
      const int id = t["id"].get<int>();
      if (id < 0) throw fail("added token with negative id");
      impl->added[t["content"].get<std::string>()] = id;
      maxId = std::max(maxId, id);
    }
  }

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
  for (int id : {sp.startOfTranscript, sp.translate, sp.transcribe, sp.startOfPrevious, sp.noSpeech, sp.noTimestamps})
    if (id < sp.endOfText) throw fail("special token id " + std::to_string(id) + " lies below <|endoftext|>");
  if (sp.noTimestamps < std::max({sp.translate, sp.transcribe, sp.startOfPrevious, sp.noSpeech}))
    throw fail("<|notimestamps|> is not the last special token before the timestamps");

  static const std::regex languagePattern(R"(<\|([a-z]{2,3})\|>)");
  for (const auto& [content, id] : impl->added) {
    std::smatch m;
    if (id > sp.startOfTranscript && id < sp.translate && std::regex_match(content, m, languagePattern))
      sp.languages.emplace_back(m[1].str(), id);
  }
  std::sort(sp.languages.begin(), sp.languages.end(), [](auto& a, auto& b) { return a.second < b.second; });

  impl->size = maxId + 1;
  impl->idToToken.assign(static_cast<std::size_t>(sp.endOfText), std::string());
  for (const auto& [token, id] : impl->vocab)
    if (id < sp.endOfText) impl->idToToken[static_cast<std::size_t>(id)] = token;

  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kGpt2Pattern.data()), kGpt2Pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (!code) throw EngineError("the GPT-2 split pattern does not compile");
  impl->pattern.reset(code);
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is unavailable
  return Tokenizer(std::move(impl));
}

std::vector<int> Tokenizer::encode(std::string_view text) const {
  // Validated once here; every match below then skips PCRE2's own check,
  // which would otherwise rescan the rest of the text for each piece.
  const std::string clean = sanitizeUtf8(text);
  std::vector<int> ids;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(impl_->pattern.get(), nullptr), &pcre2_match_data_free);
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(clean.data());
  PCRE2_SIZE start = 0;
  while (start < clean.size()) {
    const int rc = pcre2_match(impl_->pattern.get(), subject, clean.size(), start, PCRE2_NO_UTF_CHECK, match.get(),
                               nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.get());
    if (ov[1] == ov[0]) {  // cannot happen with this pattern; never loop forever
      ++start;
      continue;
    }
    const auto piece = impl_->bpe(clean.substr(ov[0], ov[1] - ov[0]));
    ids.insert(ids.end(), piece.begin(), piece.end());
    start = ov[1];
  }
  return ids;
}

std::string Tokenizer::decode(const std::vector<int>& ids) const {
  const auto& alphabet = byteAlphabet();
  std::string bytes;
  for (int id : ids) {
    if (!isText(id) || static_cast<std::size_t>(id) >= impl_->idToToken.size()) continue;
    for (char32_t cp : decodeUtf8(impl_->idToToken[static_cast<std::size_t>(id)])) {
      if (auto it = alphabet.codeToByte.find(cp); it != alphabet.codeToByte.end())
        bytes += static_cast<char>(it->second);
    }
  }
  return sanitizeUtf8(bytes);
}

const SpecialTokens& Tokenizer::special() const { return impl_->special; }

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

std::optional<int> Tokenizer::tokenId(std::string_view content) const {
  const std::string key(content);
  if (auto it = impl_->added.find(key); it != impl_->added.end()) return it->second;
  if (auto it = impl_->vocab.find(key); it != impl_->vocab.end()) return it->second;
  return std::nullopt;
}

}  // namespace mirel::whisper
