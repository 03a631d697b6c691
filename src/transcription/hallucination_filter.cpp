/*
 * Judges whether a recognised text looks like a stock phrase, a loop of repeated words or a
 * non-speech annotation. isHallucination trims and lowercases the text, then runs four tests on it
 * until one matches; the tests defined here expect text that is already lowercase. Phrases and
 * input are reduced by the same function before they are compared, so punctuation does not hide a
 * match.
 */
#include "transcription/hallucination_filter.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/logging.h"
#include "whisper/non_speech.h"

namespace mirel::transcription::HallucinationFilter {

namespace {

using icu::UnicodeString;

const base::Logger& logger() {
  static const base::Logger log{"HallucinationFilter", "com.mirel.app"};
  return log;
}

// Entries must be lowercase, because the reduction below does not change case.
constexpr std::array<std::string_view, 23> kPhantomPhrases = {
    "thanks for watching", "thank you for watching", "please subscribe",
    "please like and subscribe", "like and subscribe", "subscribe to my channel",
    "don't forget to subscribe", "hit the bell", "see you next time",
    "see you in the next video", "see you in the next one", "bye bye", "the end", "silence",
    "...", "sous-titres", "sous-titrage", "amara.org", "subtitles by", "transcribed by",
    "translated by", "copyright", "music playing",
};

UnicodeString fromUtf8(std::string_view text) {
  return UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Grapheme clusters (what a reader counts as one character).
std::vector<UnicodeString> graphemes(const UnicodeString& text) {
  std::vector<UnicodeString> out;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    // No break data: fall back to code points, which is right for most text.
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
      out.emplace_back(text, i, text.moveIndex32(i, 1) - i);
    }
    return out;
  }
  it->setText(text);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    out.emplace_back(text, start, end - start);
  }
  return out;
}

// The first code point decides, so a letter followed by combining accents still counts as one
// letter.
bool isLetter(const UnicodeString& grapheme) {
  return !grapheme.isEmpty() && (U_GET_GC_MASK(grapheme.char32At(0)) & U_GC_L_MASK) != 0;
}

bool isWhiteSpace(const UnicodeString& grapheme) {
  return !grapheme.isEmpty() && u_isUWhiteSpace(grapheme.char32At(0));
}

UnicodeString trimmed(const UnicodeString& text) {
  int32_t start = 0;
  int32_t end = text.length();
  while (start < end && u_isUWhiteSpace(text.char32At(start))) start = text.moveIndex32(start, 1);
  while (end > start) {
    const int32_t prev = text.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(text.char32At(prev))) break;
    end = prev;
  }
  return UnicodeString(text, start, end - start);
}

UnicodeString lettersOf(const UnicodeString& text) {
  UnicodeString out;
  for (const auto& g : graphemes(text)) {
    if (isLetter(g)) out += g;
  }
  return out;
}

// Drops everything but letters, white space and full stops, so "don't" becomes "dont" on both
// sides of a comparison. Full stops stay because "..." would otherwise reduce to nothing and equal
// any text without letters, such as "42".
UnicodeString phantomForm(const UnicodeString& text) {
  UnicodeString out;
  for (const auto& g : graphemes(text)) {
    if (isLetter(g) || isWhiteSpace(g) || g == UNICODE_STRING_SIMPLE(".")) out += g;
  }
  return trimmed(out);
}

// Built once, in the order of kPhantomPhrases; isPhantomPhrase uses one index for both lists.
const std::vector<UnicodeString>& phantomPhraseForms() {
  static const std::vector<UnicodeString> forms = [] {
    std::vector<UnicodeString> v;
    for (auto phrase : kPhantomPhrases) v.push_back(phantomForm(fromUtf8(phrase)));
    return v;
  }();
  return forms;
}

// Pieces between single U+0020 spaces, empty pieces dropped.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Cuts after 80 grapheme clusters, so a long text stays short in the log and no character is
// split.
std::string prefixForLog(const UnicodeString& text) {
  UnicodeString out;
  int count = 0;
  for (const auto& g : graphemes(text)) {
    if (count++ == 80) break;
    out += g;
  }
  return toUtf8(out);
}

}  // namespace

bool isPhantomPhrase(std::string_view lowered) {
  const UnicodeString form = phantomForm(fromUtf8(lowered));
  const auto& phrases = phantomPhraseForms();
  for (const auto& phrase : phrases) {
    if (form == phrase) return true;
  }
  // A contained phrase counts only if no letters remain once all its occurrences are removed.
  // "thank you for watching. thank you for watching." leaves only stops and matches, while "thank
  // you for watching the demo" leaves "the demo" and does not. The length test skips "...", so
  // that entry matches only as the whole text.
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    // Length in characters of the phrase as written.
    if (fromUtf8(kPhantomPhrases[i]).countChar32() <= 3) continue;
    const auto& phrase = phrases[i];
    if (form.indexOf(phrase) < 0) continue;
    UnicodeString rest(form);
    rest.findAndReplace(phrase, UnicodeString());
    if (lettersOf(trimmed(rest)).isEmpty()) return true;
  }
  return false;
}

// Counts each run of 2 to 6 words at every position. In "i am i am i am ok", "i am" occurs 3 times
// and covers 6 of 7 words, a ratio of 0.86, so it matches. Overlapping runs count too, so the
// ratio can exceed 1: six times "no" holds "no no" 5 times, giving 10 / 6.
bool hasExcessiveRepetition(std::string_view lowered) {
  const auto w = words(lowered);
  const std::size_t n = w.size();
  if (n < 6) return false;
  // A phrase must fit three times without overlap, so longer ones than a third of the text are not
  // tried.
  const std::size_t longest = std::min<std::size_t>(n / 3, 6);
  for (std::size_t len = 2; len <= longest; ++len) {
    std::unordered_map<std::string, int> counts;
    for (std::size_t start = 0; start + len <= n; ++start) {
      std::string phrase = w[start];
      for (std::size_t k = 1; k < len; ++k) phrase += ' ' + w[start + k];
      ++counts[phrase];
    }
    for (const auto& [phrase, count] : counts) {
      const float ratio = static_cast<float>(len * count) / static_cast<float>(n);
      if (count >= 3 && ratio >= 0.6f) {
        logger().debug("Repeated phrase \"%s\" appeared %d times (ratio: %.1f%%)", phrase, count,
                       ratio * 100.0f);
        return true;
      }
    }
  }
  return false;
}

bool isSingleWordSpam(std::string_view lowered) {
  const auto w = words(lowered);
  const std::size_t n = w.size();
  if (n < 4) return false;
  std::unordered_map<std::string, int> counts;
  for (const auto& word : w) {
    // Only letters are compared, so "you," and "you." count as the same word. Words without
    // letters are not counted but stay in the total: "you you, you. you 5" gives 4 of 5, which
    // just reaches the limit.
    UnicodeString letters = lettersOf(fromUtf8(word));
    if (letters.isEmpty()) continue;
    ++counts[toUtf8(letters)];
  }
  for (const auto& [word, count] : counts) {
    if (count >= 4 && static_cast<float>(count) / static_cast<float>(n) >= 0.8f) return true;
  }
  return false;
}

bool isHallucination(std::string_view text) {
  const UnicodeString trimmedText = trimmed(fromUtf8(text));
  // Empty or blank text is not reported as a hallucination.
  if (trimmedText.isEmpty()) return false;
  UnicodeString lowered(trimmedText);
  // The root locale keeps lowercasing independent of the system language. A copy is lowered so
  // that the log shows the original case.
  lowered.toLower(icu::Locale::getRoot());
  const std::string loweredUtf8 = toUtf8(lowered);

  struct Test {
    bool (*check)(std::string_view);
    const char* message;
  };
  // The first match ends the loop, so the order affects only which message is logged. Each message
  // needs exactly one %s for the shortened text.
  static constexpr Test kTests[] = {
      {isPhantomPhrase, "Hallucination filter: phantom phrase detected in \"%s\""},
      {hasExcessiveRepetition, "Hallucination filter: excessive repetition detected in \"%s\""},
      {isSingleWordSpam, "Hallucination filter: single word spam detected in \"%s\""},
      // The rule the Whisper engine drops such segments by, for every engine's text.
      {whisper::isNonSpeechAnnotation, "Hallucination filter: non-speech annotation detected in \"%s\""},
  };
  for (const auto& test : kTests) {
    if (test.check(loweredUtf8)) {
      logger().info(test.message, prefixForLog(trimmedText));
      return true;
    }
  }
  return false;
}

}  // namespace mirel::transcription::HallucinationFilter
