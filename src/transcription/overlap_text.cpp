#include "transcription/overlap_text.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace mirel::transcription {

namespace {

struct Word {
  std::string key;         // lower case, letters and digits (and bytes beyond ASCII) only
  std::size_t begin = 0;   // the word's first byte in its text
  std::size_t end = 0;     // just after the word in its text
};

std::vector<Word> wordsOf(std::string_view text) {
  std::vector<Word> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size()) break;
    Word word;
    word.begin = i;
    for (; i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])); ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c >= 0x80 || std::isalnum(c)) word.key += static_cast<char>(std::tolower(c));
    }
    word.end = i;
    if (!word.key.empty()) words.push_back(std::move(word));
  }
  return words;
}

enum class Pair {
  same,
  previousPiece,  // the earlier text's word is the start of the later one's: cut at the mark
  nextPiece,      // the later text's word is the end of the earlier one's: clipped at the chunk's start
  different,
};

Pair compare(const std::string& p, const std::string& n) {
  if (p == n) return Pair::same;
  const std::size_t shorter = std::min(p.size(), n.size());
  if (shorter < 2) return Pair::different;
  const std::size_t shared = std::min<std::size_t>(shorter, 3);
  if (p.size() < n.size() && n.compare(0, shared, p, 0, shared) == 0) return Pair::previousPiece;
  if (n.size() < p.size() && p.compare(p.size() - shared, shared, n, n.size() - shared, shared) == 0) return Pair::nextPiece;
  return Pair::different;
}

int score(Pair pair) {
  switch (pair) {
    case Pair::same: return 3;
    case Pair::previousPiece:
    case Pair::nextPiece: return 1;
    case Pair::different: break;
  }
  return -2;
}
// A whole word that only one side heard is rare inside the overlap: one
// short word both texts share ("the") is no join across two of them.
constexpr int kGap = -2;

}  // namespace

OverlapJoin joinOverlap(std::string_view previous, std::string_view next, std::size_t window) {
  OverlapJoin join{previous.size(), std::string(next)};
  const std::vector<Word> before = wordsOf(previous);
  const std::vector<Word> after = wordsOf(next);
  const std::size_t a = std::min(window, before.size());
  const std::size_t b = std::min(window, after.size());
  if (a == 0 || b == 0) return join;
  const std::size_t first = before.size() - a;  // P[i] is before[first + i]
  auto pairOf = [&](std::size_t i, std::size_t j) { return compare(before[first + i].key, after[j].key); };

  // Overlap alignment: the earlier text's last `a` words from any one of
  // them to its end, against the later text's first words up to any one.
  // best[i][j]: the best score of an alignment of P[.., i) ending there with N[0, j).
  std::vector<std::vector<int>> best(a + 1, std::vector<int>(b + 1, 0));
  for (std::size_t j = 1; j <= b; ++j) best[0][j] = static_cast<int>(j) * kGap;
  for (std::size_t i = 1; i <= a; ++i) {
    for (std::size_t j = 1; j <= b; ++j) {
      best[i][j] = std::max({best[i - 1][j - 1] + score(pairOf(i - 1, j - 1)), best[i - 1][j] + kGap,
                             best[i][j - 1] + kGap});
    }
  }
  std::size_t end = 0;
  for (std::size_t j = 1; j <= b; ++j)
    if (best[a][j] > best[a][end]) end = j;
  if (end == 0 || best[a][end] <= 0) return join;

  // Back through the alignment, latest column first: the texts meet after
  // the last column whose word the earlier text heard at least as well (the
  // same word, or one whose end alone opens the later text).
  std::size_t i = a, j = end;
  std::optional<std::pair<std::size_t, std::size_t>> meet;  // words of P and N up to the meeting point
  while (i > 0 && j > 0) {
    const Pair pair = pairOf(i - 1, j - 1);
    if (best[i][j] == best[i - 1][j - 1] + score(pair)) {
      if (!meet && (pair == Pair::same || pair == Pair::nextPiece)) meet = {i, j};
      --i;
      --j;
    } else if (best[i][j] == best[i - 1][j] + kGap) {
      --i;
    } else {
      --j;
    }
  }
  // No such column: the later text's words stand for the whole aligned stretch.
  if (!meet) meet = {i, 0};
  const auto [keptWords, droppedWords] = *meet;
  join.previousKept = first + keptWords == 0 ? 0 : before[first + keptWords - 1].end;
  if (droppedWords > 0) {
    std::size_t at = droppedWords < after.size() ? after[droppedWords].begin : next.size();
    // What stood between the last dropped word and the next one (a dash, a
    // quote) goes with the dropped word.
    join.next = std::string(next.substr(at));
  }
  return join;
}

std::optional<std::string> keptEnd(std::string_view stored, std::string_view previous, std::size_t previousKept) {
  if (previousKept >= previous.size()) return std::nullopt;
  const std::size_t replaced = previous.size() - previousKept;
  if (stored.size() <= replaced) return std::nullopt;
  if (stored.substr(stored.size() - replaced) != previous.substr(previousKept)) return std::nullopt;
  std::string_view kept = stored.substr(0, stored.size() - replaced);
  while (!kept.empty() && std::isspace(static_cast<unsigned char>(kept.back()))) kept.remove_suffix(1);
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

}  // namespace mirel::transcription
