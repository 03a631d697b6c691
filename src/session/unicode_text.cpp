#include "session/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace mirel::session::text {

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

}  // namespace

std::string trimmed(std::string_view s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (!isTrimmable(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, begin, previous, c);
    if (!isTrimmable(c)) break;
    end = previous;
  }
  return std::string(s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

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

}  // namespace mirel::session::text
