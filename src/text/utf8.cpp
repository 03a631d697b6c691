/*
 * Decodes, checks and repairs UTF-8 around one scanner, which measures the sequence or ill-formed
 * piece at an offset. The loops advance by the length it reports, or by one for ASCII bytes they
 * step over themselves, so they end on any input. No state outlives a call.
 */
#include "text/utf8.h"

namespace mirel::text {

namespace {

struct Step {
  std::size_t length;  // bytes consumed
  bool valid;
  char32_t codePoint;  // when valid
};

// One well-formed sequence at `i`, or the maximal ill-formed subpart there
// (at least one byte): the longest prefix of a well-formed sequence.
Step scan(std::string_view s, std::size_t i) {
  // Reads without a bounds check: `i` must lie inside `s`.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, true, b0};
  std::size_t length;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // A continuation byte (80-BF) or a byte that can't lead: C0 and C1 would only begin overlong
    // forms, F5-FF lie above U+10FFFF.
    return {1, false, 0};
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= s.size()) return {k, false, 0};
    const auto b = static_cast<unsigned char>(s[i + k]);
    // The byte that breaks the sequence isn't consumed: E2 82 41 gives length 2, and 41 is then
    // read as "A".
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {k, false, 0};
    // E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  return {length, true, value};
}

}  // namespace

// Doesn't check `cp`: a surrogate or a value above U+10FFFF would be written as ill-formed bytes.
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

std::string sanitizeUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t kept = 0;  // start of the well-formed run not yet copied
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step step = scan(bytes, i);
    if (!step.valid) {
      out.append(bytes.substr(kept, i - kept));
      appendUtf8(out, U'\uFFFD');
      kept = i + step.length;
    }
    i += step.length;
  }
  // Well-formed input leaves `kept` at 0, so this one append copies everything.
  out.append(bytes.substr(kept));
  return out;
}

bool isWellFormedUtf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step step = scan(bytes, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::vector<char32_t> decodeUtf8(std::string_view bytes) {
  std::vector<char32_t> out;
  // Enough for any input, as each code point uses up at least one byte.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Step step = scan(bytes, i);
    out.push_back(step.valid ? step.codePoint : U'\uFFFD');
    i += step.length;
  }
  return out;
}

}  // namespace mirel::text
