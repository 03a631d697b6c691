#include "text/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>

namespace mirel::text {

namespace {

bool isTrimmable(UChar32 c) {
  if (c < 0) return false;  // invalid UTF-8
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  const auto type = u_charType(c);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

bool isAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool isAsciiWhiteSpace(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// One character break iterator per thread: making one loads rules and costs
// far more than walking a segment's text.
icu::BreakIterator* characterIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(it) : nullptr;
  }();
  return iterator.get();
}

// Calls visit(start) for the first UTF-8 offset of every grapheme cluster.
template <class Visit>
bool forEachGrapheme(UText* ut, Visit visit) {
  icu::BreakIterator* it = characterIterator();
  if (!it) return false;
  UErrorCode status = U_ZERO_ERROR;
  it->setText(ut, status);
  if (U_FAILURE(status)) return false;
  for (int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE;
       start = end, end = it->next()) {
    visit(start);
  }
  return true;
}

struct Utf8Text {
  explicit Utf8Text(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
    if (U_FAILURE(status)) ut = nullptr;
  }
  ~Utf8Text() {
    if (ut) utext_close(ut);
  }
  Utf8Text(const Utf8Text&) = delete;
  Utf8Text& operator=(const Utf8Text&) = delete;
  UText* ut = nullptr;
};

// Trims code points matching `drop` from both ends.
template <class Drop>
std::string_view trimCodePoints(std::string_view s, Drop drop) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (!drop(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, begin, previous, c);
    if (!drop(c)) break;
    end = previous;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

std::string trimmed(std::string_view s) { return std::string(trimCodePoints(s, isTrimmable)); }

std::string_view trimmedView(std::string_view s) { return trimCodePoints(s, isTrimmable); }

std::size_t wordCount(std::string_view s) {
  std::size_t words = 0;
  bool inWord = false;
  if (isAscii(s)) {
    // Every ASCII character is its own grapheme but "\r\n", both halves white space.
    for (char c : s) {
      const bool space = isAsciiWhiteSpace(c);
      if (!space && !inWord) ++words;
      inWord = !space;
    }
    return words;
  }
  Utf8Text text(s);
  if (!text.ut) return 0;
  forEachGrapheme(text.ut, [&](int32_t start) {
    const bool space = u_isUWhiteSpace(utext_char32At(text.ut, start));
    if (!space && !inWord) ++words;
    inWord = !space;
  });
  return words;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> found;
  std::size_t begin = 0;
  bool inWord = false;
  const auto step = [&](std::size_t at, bool space) {
    if (!space && !inWord) begin = at;
    if (space && inWord) found.push_back(s.substr(begin, at - begin));
    inWord = !space;
  };
  if (isAscii(s)) {
    for (std::size_t i = 0; i < s.size(); ++i) step(i, isAsciiWhiteSpace(s[i]));
  } else {
    Utf8Text text(s);
    if (!text.ut) return found;
    forEachGrapheme(text.ut, [&](int32_t start) {
      step(static_cast<std::size_t>(start), u_isUWhiteSpace(utext_char32At(text.ut, start)));
    });
  }
  if (inWord) found.push_back(s.substr(begin));
  return found;
}

std::size_t graphemeCount(std::string_view s) {
  if (isAscii(s)) {
    std::size_t count = s.size();
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
      if (s[i] == '\r' && s[i + 1] == '\n') --count;
    }
    return count;
  }
  Utf8Text text(s);
  if (!text.ut) return 0;
  std::size_t count = 0;
  forEachGrapheme(text.ut, [&](int32_t) { ++count; });
  return count;
}

void appendLowercased(std::string& out, std::string_view s) {
  // The root full mapping differs from the per-code-point simple mapping only
  // for U+0130 (two code points) and U+03A3 (final sigma, by context). Words
  // holding either go through ICU whole; ASCII white space ends a sigma's
  // context, so mapping word by word gives the same text as the whole string.
  out.reserve(out.size() + s.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // ASCII runs, white space included, eight bytes at a time: find the
    // run's end, then map it into place.
    std::size_t runEnd = i;
    while (runEnd + 8 <= n) {
      std::uint64_t x;
      std::memcpy(&x, bytes + runEnd, 8);
      if (x & kHighBits) break;
      runEnd += 8;
    }
    while (runEnd < n && bytes[runEnd] < 0x80) ++runEnd;
    if (runEnd > i) {
      const std::size_t outStart = out.size();
      out.resize(outStart + (runEnd - i));
      char* target = out.data() + outStart;
      for (; i + 8 <= runEnd; i += 8, target += 8) {
        std::uint64_t x;
        std::memcpy(&x, bytes + i, 8);
        // A byte below 0x80 plus these never carries into its neighbour.
        x |= (((x + kOnes * (0x80 - 'A')) ^ (x + kOnes * (0x80 - 'Z' - 1))) & kHighBits) >> 2;
        std::memcpy(target, &x, 8);
      }
      for (; i < runEnd; ++i) {
        const unsigned char c = bytes[i];
        *target++ = static_cast<char>(c - 'A' < 26u ? c + ('a' - 'A') : c);
      }
    }
    if (i >= n) break;
    std::size_t wordEnd = i;
    bool special = false;
    while (wordEnd < n && !isAsciiWhiteSpace(s[wordEnd])) {
      if (bytes[wordEnd] == 0xC4 && wordEnd + 1 < n && bytes[wordEnd + 1] == 0xB0) special = true;  // U+0130
      if (bytes[wordEnd] == 0xCE && wordEnd + 1 < n && bytes[wordEnd + 1] == 0xA3) special = true;  // U+03A3
      ++wordEnd;
    }
    if (special) {
      // The word's ASCII head is already out; map the whole word again.
      std::size_t wordStart = i;
      while (wordStart > 0 && !isAsciiWhiteSpace(s[wordStart - 1])) --wordStart;
      out.resize(out.size() - (i - wordStart));
      icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
          icu::StringPiece(s.data() + wordStart, static_cast<int32_t>(wordEnd - wordStart)));
      unicode.toLower(icu::Locale::getRoot());
      unicode.toUTF8String(out);
      i = wordEnd;
      continue;
    }
    // The rest of the word, code point by code point.
    const auto length = static_cast<int32_t>(wordEnd);
    auto at = static_cast<int32_t>(i);
    while (at < length) {
      if (bytes[at] < 0x80) {
        const char c = s[static_cast<std::size_t>(at++)];
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
        continue;
      }
      UChar32 c;
      U8_NEXT(bytes, at, length, c);
      c = c < 0 ? 0xFFFD : u_tolower(c);
      char encoded[U8_MAX_LENGTH];
      int32_t size = 0;
      U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(encoded), size, c);
      out.append(encoded, static_cast<std::size_t>(size));
    }
    i = wordEnd;
  }
}

std::string lowercased(std::string_view s) {
  std::string out;
  appendLowercased(out, s);
  return out;
}

namespace {

bool isBlank(UChar32 c) { return c == 0x09 || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); }

bool isAlphanumeric(UChar32 c) {
  return c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isLetterOrNumber(UChar32 c) {
  return c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0);
}

bool isKept(UChar32 c, std::string_view alsoKeep) {
  return c >= 0 && c < 0x80 && alsoKeep.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string_view dropCharacters(std::string_view s, std::size_t count) {
  if (count == 0) return s;
  // ASCII without a carriage return: one byte per character, as long as the
  // byte after the cut starts a new character (ASCII or end of text).
  if (count < s.size() && isAscii(s.substr(0, count + 1)) && s.substr(0, count + 1).find('\r') == std::string_view::npos) {
    return s.substr(count);
  }
  // Only the first clusters are visited, however long the text.
  Utf8Text text(s);
  icu::BreakIterator* it = characterIterator();
  if (!text.ut || !it) return {};
  UErrorCode status = U_ZERO_ERROR;
  it->setText(text.ut, status);
  if (U_FAILURE(status)) return {};
  int32_t cut = it->first();
  for (std::size_t n = 0; n < count; ++n) {
    cut = it->next();
    if (cut == icu::BreakIterator::DONE) return {};
  }
  return s.substr(static_cast<std::size_t>(cut));
}

std::string_view trimmedBlanks(std::string_view s) { return trimCodePoints(s, isBlank); }

namespace {

// The width of the line break ending at byte `end` (exclusive), or 0.
std::size_t lineBreakBefore(const unsigned char* b, std::size_t end) {
  if (end == 0) return 0;
  const unsigned char last = b[end - 1];
  if (last >= 0x0A && last <= 0x0D) return 1;
  if (last == 0x85 && end >= 2 && b[end - 2] == 0xC2) return 2;  // U+0085
  if ((last == 0xA8 || last == 0xA9) && end >= 3 && b[end - 3] == 0xE2 && b[end - 2] == 0x80) return 3;
  return 0;
}

// The width of the line break starting at byte `at`, or 0.
std::size_t lineBreakAt(const unsigned char* b, std::size_t at, std::size_t n) {
  if (b[at] >= 0x0A && b[at] <= 0x0D) return 1;
  if (b[at] == 0xC2 && at + 1 < n && b[at + 1] == 0x85) return 2;
  if (b[at] == 0xE2 && at + 2 < n && b[at + 1] == 0x80 && (b[at + 2] == 0xA8 || b[at + 2] == 0xA9)) return 3;
  return 0;
}

}  // namespace

void forEachLine(std::string_view s, const std::function<bool(std::string_view)>& visit) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t width = lineBreakAt(b, i, s.size());
    if (width == 0) {
      ++i;
      continue;
    }
    if (!visit(s.substr(start, i - start))) return;
    i += width;
    start = i;
  }
  visit(s.substr(start));
}

void forEachLineBackward(std::string_view s, const std::function<bool(std::string_view)>& visit) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t end = s.size();
  for (std::size_t i = s.size(); i > 0;) {
    const std::size_t width = lineBreakBefore(b, i);
    if (width == 0) {
      --i;
      continue;
    }
    if (!visit(s.substr(i, end - i))) return;
    i -= width;
    end = i;
  }
  visit(s.substr(0, end));
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  forEachLine(s, [&](std::string_view line) {
    out.push_back(line);
    return true;
  });
  return out;
}

std::vector<std::string_view> spaceSeparatedWords(std::string_view s, std::size_t limit) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size() && out.size() < limit) {
    const auto end = s.find(' ', i);
    const auto stop = end == std::string_view::npos ? s.size() : end;
    if (stop > i) out.push_back(s.substr(i, stop - i));
    i = stop + 1;
  }
  return out;
}

std::size_t spaceSeparatedWordCount(std::string_view s) {
  std::size_t count = 0;
  bool inWord = false;
  for (char c : s) {
    if (c == ' ') {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++count;
    }
  }
  return count;
}

std::string_view trimmedToAlphanumerics(std::string_view s, std::string_view alsoKeep) {
  return trimCodePoints(s, [&](UChar32 c) { return !isAlphanumeric(c) && !isKept(c, alsoKeep); });
}

std::string lettersAndNumbers(std::string_view s, std::string_view alsoKeep) {
  std::string out;
  if (isAscii(s)) {
    // Carriage return and line feed are dropped singly or as a pair alike.
    for (char c : s) {
      const auto u = static_cast<unsigned char>(c);
      if (std::isalnum(u) || alsoKeep.find(c) != std::string_view::npos) out += c;
    }
    return out;
  }
  Utf8Text text(s);
  if (!text.ut) return out;
  std::int32_t pending = -1;
  auto flush = [&](std::int32_t start, std::int32_t end) {
    const UChar32 first = utext_char32At(text.ut, start);
    if (isLetterOrNumber(first) || isKept(first, alsoKeep)) {
      out.append(s.data() + start, static_cast<std::size_t>(end - start));
    }
  };
  forEachGrapheme(text.ut, [&](int32_t start) {
    if (pending >= 0) flush(pending, start);
    pending = start;
  });
  if (pending >= 0) flush(pending, static_cast<std::int32_t>(s.size()));
  return out;
}

bool beginsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  const std::string wanted = lowercased(prefix);
  // Every code point lower-cases to at least one byte, so this many code
  // points of the text cover the prefix.
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  int32_t at = 0;
  for (std::size_t points = 0; points < wanted.size() && at < length; ++points) {
    U8_FWD_1(bytes, at, length);
  }
  // A final sigma's form depends on what follows: take one code point more.
  if (at < length) U8_FWD_1(bytes, at, length);
  return lowercased(s.substr(0, static_cast<std::size_t>(at))).starts_with(wanted);
}


std::string shortened(std::string_view s, std::size_t maxCharacters) {
  if (s.size() <= maxCharacters) return std::string(s);  // never more characters than bytes
  // Only the first clusters are visited, however long the text.
  Utf8Text text(s);
  icu::BreakIterator* it = characterIterator();
  if (!text.ut || !it) return std::string(s.substr(0, maxCharacters));
  UErrorCode status = U_ZERO_ERROR;
  it->setText(text.ut, status);
  if (U_FAILURE(status)) return std::string(s.substr(0, maxCharacters));
  int32_t end = it->first();
  for (std::size_t n = 0; n < maxCharacters; ++n) {
    const int32_t next = it->next();
    if (next == icu::BreakIterator::DONE) return std::string(s);
    end = next;
  }
  if (it->next() == icu::BreakIterator::DONE) return std::string(s);
  return std::string(s.substr(0, static_cast<std::size_t>(end))) + "\u2026";
}

}  // namespace mirel::text
