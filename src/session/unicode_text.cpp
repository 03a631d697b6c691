#include "session/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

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

}  // namespace mirel::session::text
