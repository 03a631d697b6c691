#include "transcription/overlap_text.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace mirel::transcription {

namespace {

// At most this many words can repeat: half a second holds two or three.
constexpr std::size_t kMostRepeated = 8;

struct Word {
  std::string key;  // lower case, letters and digits (and bytes beyond ASCII) only
  std::size_t end = 0;  // just after the word in its text
};

std::vector<Word> wordsOf(std::string_view text) {
  std::vector<Word> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size()) break;
    Word word;
    for (; i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])); ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c >= 0x80 || std::isalnum(c)) word.key += static_cast<char>(std::tolower(c));
    }
    word.end = i;
    if (!word.key.empty()) words.push_back(std::move(word));
  }
  return words;
}

bool sharesStart(const std::string& piece, const std::string& whole) {
  return piece.size() >= 2 && whole.size() >= 2 && piece.compare(0, 2, whole, 0, 2) == 0;
}

bool sharesEnd(const std::string& piece, const std::string& whole) {
  return piece.size() >= 2 && whole.size() >= 2 &&
         piece.compare(piece.size() - 2, 2, whole, whole.size() - 2, 2) == 0;
}

}  // namespace

std::string withoutRepeatedWords(std::string_view previous, std::string_view next) {
  const std::vector<Word> before = wordsOf(previous);
  const std::vector<Word> after = wordsOf(next);
  std::size_t bestRepeated = 0, bestDropped = 0, bestSkipped = 0;
  // lead: a piece at the start of `next`; trail: a piece at the end of `previous`.
  for (std::size_t lead = 0; lead <= 1; ++lead) {
    for (std::size_t trail = 0; trail <= 1; ++trail) {
      if (after.size() <= lead || before.size() <= trail) continue;
      const std::size_t most = std::min({kMostRepeated, after.size() - lead, before.size() - trail});
      for (std::size_t k = most; k >= 1; --k) {
        const std::size_t from = before.size() - trail - k;
        bool same = true;
        for (std::size_t j = 0; j < k && same; ++j) same = before[from + j].key == after[lead + j].key;
        if (!same) continue;
        // A passed-over piece must look like part of the word it was cut from.
        if (lead && !(from > 0 && sharesEnd(after[0].key, before[from - 1].key))) continue;
        if (trail && !(lead + k < after.size() && sharesStart(before.back().key, after[lead + k].key))) continue;
        const bool better = k > bestRepeated || (k == bestRepeated && lead + trail < bestSkipped);
        if (better) {
          bestRepeated = k;
          bestDropped = lead + k;
          bestSkipped = lead + trail;
        }
        break;
      }
    }
  }
  if (bestRepeated == 0 && !after.empty() && !before.empty()) {
    // No whole word repeats, but `next` may open with a piece of the first
    // text's last word: dropped when it is that word's very end, or when the
    // words on both sides of it agree.
    const std::string& piece = after[0].key;
    const std::string& last = before.back().key;
    const bool endOfLast = piece.size() >= 2 && piece.size() < last.size() && last.compare(last.size() - piece.size(), piece.size(), piece) == 0;
    const bool between = before.size() >= 2 && after.size() >= 2 && sharesEnd(piece, before[before.size() - 2].key) &&
                         last.size() < after[1].key.size() && sharesStart(last, after[1].key);
    if (endOfLast || between) bestDropped = 1;
  }
  if (bestDropped == 0) return std::string(next);
  std::size_t at = after[bestDropped - 1].end;
  while (at < next.size() && std::isspace(static_cast<unsigned char>(next[at]))) ++at;
  return std::string(next.substr(at));
}

}  // namespace mirel::transcription
