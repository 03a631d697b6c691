#include "session/transcript_edit.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "text/unicode_text.h"

namespace mirel::session {

namespace {

using Words = std::vector<std::string_view>;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
// Largest stretch aligned exactly, in table cells (4 bytes each); longer
// stretches are first split at words that occur once on both sides.
constexpr std::size_t kTableCells = 2'000'000;

struct Aligner {
  const Words& before;
  const Words& after;
  std::vector<std::size_t>& match;  // per word of `after`: its word in `before`, or kNone

  void align(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
    while (a0 < a1 && b0 < b1 && before[a0] == after[b0]) match[b0++] = a0++;
    while (a0 < a1 && b0 < b1 && before[a1 - 1] == after[b1 - 1]) match[--b1] = --a1;
    if (a0 == a1 || b0 == b1) return;
    const std::size_t n = a1 - a0, m = b1 - b0;
    if ((n + 1) * (m + 1) <= kTableCells) {
      exact(a0, n, b0, m);
      return;
    }
    const auto anchors = uniqueAnchors(a0, a1, b0, b1);
    // Nothing to hold on to: the stretch counts as replaced as a whole.
    std::size_t a = a0, b = b0;
    for (const auto& [ia, ib] : anchors) {
      align(a, ia, b, ib);
      match[ib] = ia;
      a = ia + 1;
      b = ib + 1;
    }
    if (!anchors.empty()) align(a, a1, b, b1);
  }

  // Longest common subsequence by table.
  void exact(std::size_t a0, std::size_t n, std::size_t b0, std::size_t m) {
    std::vector<std::uint32_t> longest((n + 1) * (m + 1), 0);
    const auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return longest[i * (m + 1) + j]; };
    for (std::size_t i = n; i-- > 0;) {
      for (std::size_t j = m; j-- > 0;) {
        at(i, j) = before[a0 + i] == after[b0 + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
      }
    }
    for (std::size_t i = 0, j = 0; i < n && j < m;) {
      if (before[a0 + i] == after[b0 + j]) {
        match[b0 + j] = a0 + i;
        ++i;
        ++j;
      } else if (at(i + 1, j) >= at(i, j + 1)) {
        ++i;
      } else {
        ++j;
      }
    }
  }

  // Words found exactly once on each side, as (before, after) positions,
  // the longest chain that rises on both sides.
  std::vector<std::pair<std::size_t, std::size_t>> uniqueAnchors(std::size_t a0, std::size_t a1, std::size_t b0,
                                                                 std::size_t b1) {
    struct Seen {
      int inBefore = 0, inAfter = 0;
      std::size_t a = 0, b = 0;
    };
    std::unordered_map<std::string_view, Seen> seen;
    for (std::size_t i = a0; i < a1; ++i) {
      auto& s = seen[before[i]];
      ++s.inBefore;
      s.a = i;
    }
    for (std::size_t j = b0; j < b1; ++j) {
      auto it = seen.find(after[j]);
      if (it == seen.end()) continue;
      ++it->second.inAfter;
      it->second.b = j;
    }
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t j = b0; j < b1; ++j) {
      auto it = seen.find(after[j]);
      if (it != seen.end() && it->second.inBefore == 1 && it->second.inAfter == 1) pairs.emplace_back(it->second.a, j);
    }
    // Longest increasing run of `before` positions (patience sorting).
    std::vector<std::size_t> tails, previous(pairs.size(), kNone);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      auto pos = std::lower_bound(tails.begin(), tails.end(), pairs[k].first,
                                  [&](std::size_t t, std::size_t value) { return pairs[t].first < value; });
      if (pos != tails.begin()) previous[k] = *(pos - 1);
      if (pos == tails.end()) {
        tails.push_back(k);
      } else {
        *pos = k;
      }
    }
    std::vector<std::pair<std::size_t, std::size_t>> chain;
    for (std::size_t k = tails.empty() ? kNone : tails.back(); k != kNone; k = previous[k]) chain.push_back(pairs[k]);
    std::reverse(chain.begin(), chain.end());
    return chain;
  }
};

}  // namespace

std::vector<TranscriptSegment> placeEditedText(const std::vector<TranscriptSegment>& segments, std::string_view text) {
  Words before;
  std::vector<std::size_t> segmentOf;  // per word of `before`
  std::vector<std::size_t> wordsIn(segments.size(), 0);
  for (std::size_t s = 0; s < segments.size(); ++s) {
    for (auto word : text::words(segments[s].text)) {
      before.push_back(word);
      segmentOf.push_back(s);
      ++wordsIn[s];
    }
  }
  const Words after = text::words(text);
  std::vector<std::size_t> match(after.size(), kNone);
  Aligner{before, after, match}.align(0, before.size(), 0, after.size());

  // The segment of each new word; runs of unmatched words take the place of
  // the old words between their matched neighbours, spread evenly.
  std::vector<std::size_t> target(after.size(), 0);
  for (std::size_t j = 0; j < after.size();) {
    if (match[j] != kNone) {
      target[j] = segmentOf[match[j]];
      ++j;
      continue;
    }
    std::size_t end = j;
    while (end < after.size() && match[end] == kNone) ++end;
    const std::size_t firstOld = j == 0 ? 0 : match[j - 1] + 1;
    const std::size_t nextOld = end == after.size() ? before.size() : match[end];
    const std::size_t replaced = nextOld - firstOld;
    for (std::size_t k = j; k < end; ++k) {
      if (replaced > 0) {
        target[k] = segmentOf[firstOld + (k - j) * replaced / (end - j)];
      } else if (firstOld > 0) {
        target[k] = segmentOf[firstOld - 1];  // added after a kept word: it joins that word's segment
      } else if (nextOld < before.size()) {
        target[k] = segmentOf[nextOld];
      } else {
        target[k] = 0;  // no old word anywhere
      }
    }
    j = end;
  }

  std::vector<std::size_t> first(segments.size(), kNone), last(segments.size(), kNone), kept(segments.size(), 0);
  for (std::size_t j = 0; j < after.size(); ++j) {
    const std::size_t s = target[j];
    if (first[s] == kNone) first[s] = j;
    last[s] = j;
    if (match[j] != kNone) ++kept[s];
  }
  std::vector<TranscriptSegment> placed;
  for (std::size_t s = 0; s < segments.size(); ++s) {
    if (first[s] == kNone) {
      if (wordsIn[s] == 0) placed.push_back(segments[s]);  // had no words: nothing of it was edited
      continue;
    }
    TranscriptSegment segment = segments[s];
    const std::size_t count = last[s] - first[s] + 1;
    if (!(count == wordsIn[s] && kept[s] == count)) {
      const char* begin = after[first[s]].data();
      const char* end = after[last[s]].data() + after[last[s]].size();
      segment.text.assign(begin, end);
    }
    placed.push_back(std::move(segment));
  }
  if (placed.empty()) {
    placed.push_back(segments.front());
    placed.front().text.clear();
  }
  return placed;
}

}  // namespace mirel::session
