/*
 * Turns text into token ids and back. Both encoders first repair the input with sanitizeUtf8.
 * encode then cuts it at special texts, and each stretch between them goes through appendOrdinary,
 * which normalizes it, sets numbers apart, splits it by the pattern and hands the pieces to bpe.
 * bpe merges a piece's bytes by rank and looks the results up in the vocabulary. The constructor
 * fills the tables in Impl; after that only the piece cache changes, under its mutex.
 */
#include "text/bpe_tokenizer.h"

#include <algorithm>
#include <array>
#include <climits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "text/tokenizer_error.h"
#include "text/utf8.h"

namespace mirel::text {

namespace {

// Token bytes may hold any byte, NUL included, so a pair's key carries the
// left side's length.
std::string pairKey(std::string_view left, std::string_view right) {
  // Without the length, ("a", "bc") and ("ab", "c") would both give "abc"; the prefixes 1 and 2
  // keep them apart.
  std::string key;
  key.reserve(left.size() + right.size() + 4);
  const auto n = static_cast<std::uint32_t>(left.size());
  key.append(reinterpret_cast<const char*>(&n), sizeof n);
  key.append(left);
  key.append(right);
  return key;
}

// Text already in NFC is returned from its own bytes, which saves the conversion back. The status
// is reset before normalizing because ICU functions do nothing when handed a failed one.
std::string toNfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) throw TokenizerError("Unicode NFC is not available");
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (nfc->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
  status = U_ZERO_ERROR;
  const icu::UnicodeString normal = nfc->normalize(source, status);
  if (U_FAILURE(status)) throw TokenizerError("the text cannot be brought to NFC");
  std::string out;
  normal.toUTF8String(out);
  return out;
}

}  // namespace

// bytesOf covers vocabulary and special tokens together, so an id clash between them shows there.
// vocab holds a special token only if the vocabulary lists it too.
struct BpeTokenizer::Impl {
  std::unordered_map<std::string, int> vocab;       // bytes -> id
  std::unordered_map<int, std::string> bytesOf;     // id -> bytes, specials included
  std::unordered_map<std::string, int> mergeRanks;  // pairKey -> rank
  bool rankedById = false;
  bool ignoreMerges = false;
  bool normalizeNfc = false;
  std::unordered_map<std::string, int> special;     // text -> id
  std::unordered_set<int> specialIds;
  std::vector<std::string> specialsLongestFirst;
  std::array<bool, 256> startsSpecial{};  // first bytes of special texts
  std::optional<PreTokenizer> split;
  Config::Digits digits = Config::Digits::kept;
  std::optional<PreTokenizer> nonDigits;  // the runs between numbers
  int size = 0;
  mutable std::mutex cacheMutex;
  mutable std::unordered_map<std::string, std::vector<int>> cache;

  int rank(const std::string& left, const std::string& right) const;
  std::vector<int> bpe(std::string_view piece) const;
  void appendOrdinary(std::string_view cleanText, std::vector<int>& ids) const;
};

// Lower ranks merge first and INT_MAX means the pair does not merge. Ranked by id, with "ab" as
// token 2, the pair ("a", "b") has rank 2.
int BpeTokenizer::Impl::rank(const std::string& left, const std::string& right) const {
  if (rankedById) {
    auto it = vocab.find(left + right);
    return it == vocab.end() ? INT_MAX : it->second;
  }
  auto it = mergeRanks.find(pairKey(left, right));
  return it == mergeRanks.end() ? INT_MAX : it->second;
}

// Starts from single bytes and merges the best-ranked pair until none is left. With the one merge
// ("a", "b"), "abab" goes from [a, b, a, b] to [ab, ab] in one round; ("ab", "ab") has no rank, so
// the loop ends and the id of "ab" is returned twice.
std::vector<int> BpeTokenizer::Impl::bpe(std::string_view piece) const {
  const std::string key(piece);
  {
    // The lock is not held while merging, so threads can work on pieces side by side. Two may
    // compute the same piece; the results are equal and the first one stored stays.
    std::lock_guard lock(cacheMutex);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  if (ignoreMerges) {
    if (auto it = vocab.find(key); it != vocab.end()) return {it->second};
  }
  std::vector<std::string> symbols;
  symbols.reserve(piece.size());
  for (char b : piece) symbols.emplace_back(1, b);

  while (symbols.size() > 1) {
    int bestRank = INT_MAX;
    std::size_t bestAt = 0;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      const int r = rank(symbols[i], symbols[i + 1]);
      // The strict comparison picks the leftmost of equally ranked pairs.
      if (r < bestRank) bestRank = r, bestAt = i;
    }
    if (bestRank == INT_MAX) break;
    const std::string left = symbols[bestAt], right = symbols[bestAt + 1];
    std::vector<std::string> merged;
    merged.reserve(symbols.size());
    // One pass replaces every occurrence of the pair, left to right and without overlap: merging
    // ("a", "a") in "aaa" gives [aa, a].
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
    // Merges and vocabulary are filled independently, so a merged symbol may have no id.
    if (auto it = vocab.find(s); it != vocab.end()) {
      ids.push_back(it->second);
      continue;
    }
    // A symbol the vocabulary lacks: its single bytes, which a byte-level
    // vocabulary always holds.
    for (char b : s) {
      if (auto one = vocab.find(std::string(1, b)); one != vocab.end()) ids.push_back(one->second);
    }
  }
  std::lock_guard lock(cacheMutex);
  // A full cache evicts nothing; further new pieces are simply computed each time.
  if (cache.size() < 100000) cache.emplace(key, ids);
  return ids;
}

void BpeTokenizer::Impl::appendOrdinary(std::string_view cleanText, std::vector<int>& ids) const {
  // Declared outside the block because clean may point into it until the function returns.
  std::string normal;
  std::string_view clean = cleanText;
  if (normalizeNfc && !clean.empty()) {
    normal = toNfc(clean);
    clean = normal;
  }
  auto add = [&](std::string_view piece) {
    const auto merged = bpe(piece);
    ids.insert(ids.end(), merged.begin(), merged.end());
  };
  // With a pattern, text that no match covers produces no ids.
  auto splitAndAdd = [&](std::string_view text) {
    if (!split) {
      if (!text.empty()) add(text);
      return;
    }
    split->forEachPiece(text, add);
  };
  if (!nonDigits) {
    splitAndAdd(clean);
    return;
  }
  // The numbers are what lies between the matches of nonDigits.
  std::size_t at = 0;
  // `at` is the first byte not yet handled. For "ab12c", the match "ab" leaves it at 2; the match
  // "c" begins at 4, so "12" is added first, whole for runs or as "1" and "2" otherwise. Numbers
  // go straight to bpe, past the split pattern.
  auto numbersUpTo = [&](std::size_t end) {
    if (digits == Config::Digits::runs) {
      if (end > at) add(clean.substr(at, end - at));
    } else {
      while (at < end) {
        std::size_t next = at + 1;
        while (next < end && (static_cast<unsigned char>(clean[next]) & 0xC0) == 0x80) ++next;
        add(clean.substr(at, next - at));
        at = next;
      }
    }
    at = end;
  };
  nonDigits->forEachPiece(clean, [&](std::string_view piece) {
    // Pieces are views into clean, so the pointer difference is the piece's offset.
    const auto begin = static_cast<std::size_t>(piece.data() - clean.data());
    numbersUpTo(begin);
    splitAndAdd(piece);
    at = begin + piece.size();
  });
  // Adds a number at the end of the text, or the whole text when it is all numbers and nothing
  // matched.
  numbersUpTo(clean.size());
}

BpeTokenizer::BpeTokenizer(Config config) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  int maxId = -1;
  // Must run before the id enters bytesOf, or the token would clash with itself.
  auto claim = [&](int id, const std::string& what) {
    if (id < 0) throw TokenizerError(what + " has a negative id");
    if (m.bytesOf.contains(id)) throw TokenizerError(what + " shares the id " + std::to_string(id));
    maxId = std::max(maxId, id);
  };
  for (auto& [bytes, id] : config.vocabulary) {
    claim(id, "the token \"" + sanitizeUtf8(bytes) + "\"");
    // The bytes are copied here before the next line moves them away. If two ids have the same
    // bytes, encoding uses the first, while both decode.
    m.vocab.emplace(bytes, id);
    m.bytesOf.emplace(id, std::move(bytes));
  }
  m.rankedById = config.merges.empty();
  m.ignoreMerges = config.ignoreMerges;
  m.normalizeNfc = config.normalizeNfc;
  int rank = 0;
  // A repeated pair keeps its first rank.
  for (const auto& [left, right] : config.merges) m.mergeRanks.emplace(pairKey(left, right), rank++);
  for (auto& [text, id] : config.specialTokens) {
    if (text.empty()) throw TokenizerError("a special token has no text");
    // The vocabulary has to be loaded by now for this test to work. A special token listed twice
    // with the same id fails it the second time and is rejected by claim.
    if (auto it = m.bytesOf.find(id); it != m.bytesOf.end() && it->second == text && !m.specialIds.contains(id)) {
      // The same token listed in the vocabulary too: it becomes special.
    } else {
      claim(id, "the special token \"" + sanitizeUtf8(text) + "\"");
      m.bytesOf.emplace(id, text);
    }
    m.special.emplace(text, id);
    m.specialIds.insert(id);
    m.specialsLongestFirst.push_back(text);
    m.startsSpecial[static_cast<unsigned char>(text.front())] = true;
  }
  // encode takes the first text that fits, so longer ones must come first. Different texts of
  // equal length cannot fit at the same place, so their order does not matter.
  std::sort(m.specialsLongestFirst.begin(), m.specialsLongestFirst.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  if (!config.splitPattern.empty()) m.split.emplace(config.splitPattern, config.matchLimit);
  m.digits = config.digits;
  if (m.digits != Config::Digits::kept) m.nonDigits.emplace(R"([^\p{N}]+)", config.matchLimit);
  m.size = maxId + 1;
}

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
BpeTokenizer::BpeTokenizer(BpeTokenizer&&) noexcept = default;
BpeTokenizer& BpeTokenizer::operator=(BpeTokenizer&&) noexcept = default;
BpeTokenizer::~BpeTokenizer() = default;

std::vector<int> BpeTokenizer::encodeOrdinary(std::string_view text) const {
  const std::string clean = sanitizeUtf8(text);
  std::vector<int> ids;
  impl_->appendOrdinary(clean, ids);
  return ids;
}

// For "ab<|end|>", the scan stops at 2, encodes "ab", adds the special id and moves both positions
// to 9. The last call then gets empty text and adds nothing.
std::vector<int> BpeTokenizer::encode(std::string_view text) const {
  const std::string clean = sanitizeUtf8(text);
  const std::string_view all(clean);
  std::vector<int> ids;
  std::size_t from = 0;  // start of the ordinary text not yet encoded
  std::size_t at = 0;
  while (at < all.size() && !impl_->specialsLongestFirst.empty()) {
    const std::string* found = nullptr;
    // One table lookup rules out most positions before any text is compared.
    if (!impl_->startsSpecial[static_cast<unsigned char>(all[at])]) {
      ++at;
      continue;
    }
    for (const auto& s : impl_->specialsLongestFirst) {
      if (all.substr(at).starts_with(s)) {
        found = &s;
        break;
      }
    }
    if (!found) {
      ++at;
      continue;
    }
    // Each stretch is normalized and split by itself, so no piece reaches across a special token.
    impl_->appendOrdinary(all.substr(from, at - from), ids);
    ids.push_back(impl_->special.at(*found));
    at += found->size();
    from = at;
  }
  impl_->appendOrdinary(all.substr(from), ids);
  return ids;
}

std::string BpeTokenizer::decodeBytes(std::span<const int> ids, bool includeSpecial) const {
  std::string out;
  for (int id : ids) {
    if (!includeSpecial && impl_->specialIds.contains(id)) continue;
    if (auto it = impl_->bytesOf.find(id); it != impl_->bytesOf.end()) out += it->second;
  }
  return out;
}

// The bytes are joined before the repair because one character may be spread over several tokens;
// decoding such ids one by one would turn its parts into U+FFFD.
std::string BpeTokenizer::decode(std::span<const int> ids, bool includeSpecial) const {
  return sanitizeUtf8(decodeBytes(ids, includeSpecial));
}

// Finds a special token only if the vocabulary lists it too.
std::optional<int> BpeTokenizer::tokenId(std::string_view bytes) const {
  if (auto it = impl_->vocab.find(std::string(bytes)); it != impl_->vocab.end()) return it->second;
  return std::nullopt;
}

std::optional<int> BpeTokenizer::specialTokenId(std::string_view text) const {
  if (auto it = impl_->special.find(std::string(text)); it != impl_->special.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> BpeTokenizer::tokenBytes(int id) const {
  if (auto it = impl_->bytesOf.find(id); it != impl_->bytesOf.end()) return it->second;
  return std::nullopt;
}

bool BpeTokenizer::isSpecial(int id) const { return impl_->specialIds.contains(id); }

// Not a count: ids 0 and 5 alone give 6.
int BpeTokenizer::vocabularySize() const { return impl_->size; }

}  // namespace mirel::text
