/*
 * Turns a raw model answer into a title, a summary or a set of tags by narrowing the text step by
 * step. The three cleaners share one order: repair the UTF-8, cut reasoning marked by think tags,
 * cut reasoning written as plain text, then strip labels and marks. Labels come late because they
 * are recognised only at the very start of the text, which the reasoning would otherwise occupy. A
 * search that finds no better candidate leaves the text alone, and the next step works on it as it
 * stands. The helpers share no changing state; the patterns are built once, on first use.
 */
#include "llm/answer_cleaner.h"

#include <algorithm>
#include <array>
#include <span>
#include <optional>
#include <vector>

#include "base/console.h"
#include "llm/text_pattern.h"
#include "text/unicode_text.h"
#include "text/utf8.h"

namespace mirel::llm {



namespace {

// Both markers are searched for as exact bytes, so a marker in other letter case counts as
// ordinary text.
constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

using List = std::span<const std::string_view>;

// Plain-text reasoning openers, compared ignoring case.
constexpr std::string_view kTitleOpeners[] = {"Okay, so", "Okay,",     "Okay ",      "So I need", "So,",     "So ",     "Let me",
                                "I need to", "I should", "First,",     "First ",    "The user", "The transcript",
                                "Hmm",       "Alright",  "Well,",      "Well ",     "Looking at", "I'll ",
                                "I think",   "Let's",    "Now,",       "Actually",  "Wait,",   "Here's"};
constexpr std::string_view kSummaryOpeners[] = {"Okay, so", "Okay,",   "Okay ",   "So I need", "So,",        "So ",
                                  "Let me",   "I need to", "I should", "First,",    "First ",     "The user",
                                  "Hmm",      "Alright", "Well,",   "Well ",     "Looking at", "I'll ",
                                  "I think",  "Let's",   "Now,",    "Actually",  "Wait,",      "Here's my"};
constexpr std::string_view kTagOpeners[] = {"Okay", "So ",  "So,",        "Let me", "I need",  "I should", "First",
                              "The user", "The transcript", "Hmm",    "Alright", "Well",     "Looking at",
                              "I'll", "I think", "Let's",   "Now,",   "Actually", "Wait",    "Here"};
// Compared case-sensitively.
constexpr std::string_view kSummaryReasoningMarkers[] = {"Okay",  "Let me",         "I need",     "I should", "First,",    "Wait,",
                                           "The user", "The transcript", "The main", "Looking at", "So the summary",
                                           "I'll ", "Maybe",          "Hmm",        "Actually", "I think",   "Let's",
                                           "Now,",  "Here's my",      "So,",        "Alright"};

// Lines of an unclosed block that are reasoning rather than a title.
constexpr std::string_view kNotTitleLines[] = {"<", "Okay", "First", "The ", "I ", "Maybe", "Possible", "Alternatively"};

// removeLabel stops at the first entry that matches: "Title:" takes its colon along, while the
// bare word, last in the list, serves forms such as "Title - Budget Sync".
constexpr std::string_view kTitleLabels[] = {"Title:", "title:", "TITLE:", "Title :", "**Title:**", "**Title**:", "Title"};
constexpr std::string_view kSummaryLabels[] = {"Summary:", "summary:", "SUMMARY:", "**Summary:**", "**Summary**:"};
constexpr std::string_view kTagLabels[] = {"Tags:", "tags:", "TAGS:", "**Tags:**", "**Tags**:"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool beginsWithAny(std::string_view text, List prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

// The openers are ASCII; lower-casing the text's head once serves them all.
bool beginsWithAnyIgnoringCase(std::string_view text, List prefixes) {
  std::size_t longest = 0;
  for (auto p : prefixes) longest = std::max(longest, p.size());
  // Covers `longest` code points of the text (each lower-cases to a byte or more).
  std::size_t cut = 0;
  // Each round steps over one whole UTF-8 sequence, skipping continuation bytes (10xxxxxx), so the
  // cut never hands half a character to the lower-casing. Only this head is copied, however long
  // the answer is.
  for (std::size_t points = 0; points <= longest && cut < text.size(); ++points) {
    ++cut;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  }
  const std::string head = text::lowercased(text.substr(0, cut));
  for (auto p : prefixes) {
    std::string lower(p);
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    if (std::string_view(head).starts_with(lower)) return true;
  }
  return false;
}

std::size_t wordCount(std::string_view text) { return text::spaceSeparatedWordCount(text); }

// Trims white space and line breaks without a copy of the text.
void trimInPlace(std::string& s) {
  const std::string_view kept = text::trimmedView(s);
  if (kept.size() == s.size()) return;
  // The offset is taken while the view still matches the string; after the resize only the offset
  // may be used. Cutting the tail first leaves the erase with nothing but the kept bytes to move.
  const std::size_t front = static_cast<std::size_t>(kept.data() - s.data());
  s.resize(front + kept.size());
  s.erase(0, front);
}

// The last line that, trimmed of blanks, is `wanted`; trimmed of blanks.
template <class Wanted>
std::optional<std::string> lastLine(std::string_view text, Wanted wanted) {
  std::optional<std::string> found;
  text::forEachLineBackward(text, [&](std::string_view raw) {
    const std::string_view line = text::trimmedBlanks(raw);
    if (!wanted(line)) return true;
    // Copied because callers assign the result back to the very text this view points into.
    found = std::string(line);
    return false;
  });
  return found;
}

// Works in one pass from left to right without overlaps, so removing "**" from "***" leaves "*".
// Building a second string avoids shifting the tail once per hit.
void removeAll(std::string& text, std::string_view part) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (auto hit = text.find(part); hit != std::string::npos; hit = text.find(part, at)) {
    out.append(text, at, hit - at);
    at = hit + part.size();
  }
  // The position moves past 0 with the first hit, so 0 here means that nothing was found and the
  // text can stay untouched.
  if (at == 0) return;
  out.append(text, at);
  text = std::move(out);
}

// Removes the first label that matches ignoring case, as many characters as
// the label has. The bare "Title" counts only as a label: blanks, then ":",
// "-" or the end of a line must follow it ("Titles for Q3" and "Title IX
// Review" are titles).
bool removeLabel(std::string& text, List labels) {
  for (auto label : labels) {
    if (!text::beginsWithIgnoringCase(text, label)) continue;
    const std::string_view rest = text::dropCharacters(text, label.size());
    if (label == "Title") {
      const std::string_view after = text::trimmedBlanks(rest);
      // An empty first line means that a line break follows the label directly. Splitting a head
      // of at most three bytes answers that without splitting the whole text.
      const bool labelEnds = after.empty() || after.front() == ':' || after.front() == '-' ||
                             text::lines(after.substr(0, std::min<std::size_t>(after.size(), 3))).front().empty();
      if (!labelEnds) continue;
    }
    text = std::string(rest);
    return true;
  }
  return false;
}

std::string joined(const std::vector<std::string_view>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.append(separator);
    out.append(pieces[i]);
  }
  return out;
}

// Index 0 gives the double-quoted form, anything else the single-quoted one. Group 1 is the text
// between the quotes, 3 to 50 characters long. Callers try index 0 first, so double quotes win
// when both would do.
const TextPattern& quotedTitle(int which) {
  static const TextPattern doubleQuoted(R"re("([^"]{3,50})")re");
  static const TextPattern singleQuoted(R"re('([^']{3,50})')re");
  return which == 0 ? doubleQuoted : singleQuoted;
}

}  // namespace

namespace detail {

// "([A-Z][^<]*?[.!?])(?:\s|$)", written so that one failed search from a
// capital gives up on the rest of its "<"-free run: every later capital in
// the run would scan to the same dead end, which made the plain pattern
// quadratic on long answers without a sentence end.
const TextPattern& summarySentencePattern() {
  // Punctuation with neither a space nor the end behind it belongs to the sentence: "Costs 3.5
  // units. Next" yields "Costs 3.5 units." because the first point is followed by a digit. The
  // possessive loop gives nothing back, and (*SKIP) makes the next attempt start where the failed
  // one stopped.
  static const TextPattern pattern = [] {
    const std::string s(TextPattern::icuSpace);
    return TextPattern("(*ANY)([A-Z](?:[^<.!?]|[.!?](?!" + s + "|$))*+(*SKIP)[.!?])(?:" + s + "|$)");
  }();
  return pattern;
}

// Callers must have found both markers first, since the positions are used unchecked. Each is the
// first of its kind: "A<think>x</think>B" becomes "AB".
std::string removeClosedThinkBlock(std::string_view text) {
  const auto open = text.find(kOpen);
  const auto close = text.find(kClose);
  std::string joinedText(text.substr(0, open));
  joinedText.append(text.substr(close + kClose.size()));
  return text::trimmed(joinedText);
}

}  // namespace detail

std::string cleanTitle(std::string_view answer) {
  std::string text = text::sanitizeUtf8(answer);

  // 1. Reasoning blocks.
  const bool opened = contains(text, kOpen);
  if (opened && contains(text, kClose)) {
    text = detail::removeClosedThinkBlock(text);
  } else if (opened) {
    base::consoleLine("[LLM] Found unclosed <think> tag, searching for quoted title...");
    std::optional<std::string> found;
    for (int which = 0; which < 2 && !found; ++which) {
      const auto match = quotedTitle(which).firstMatch(text);
      if (!match) continue;
      const std::string_view candidate = match->group(text, 1);
      // Two to eight words make a plausible title; the phrases below mark a quotation from the
      // reasoning itself. Only the first match of each quote style is examined.
      const std::size_t words = wordCount(candidate);
      const std::string lower = text::lowercased(candidate);
      if (words >= 2 && words <= 8 && !contains(lower, "the user") && !contains(lower, "i need") &&
          !contains(lower, "let me")) {
        found = std::string(candidate);
      }
    }
    if (!found) {
      found = lastLine(text, [](std::string_view line) {
        return !line.empty() && !beginsWithAny(line, kNotTitleLines) && !contains(line, "words") &&
               !contains(line, "title should");
      });
    }
    // Without a candidate the text goes on unchanged, and the plain-text, label and length steps
    // still apply to it.
    if (found) text = std::move(*found);
  }

  // 2-3. Plain-text reasoning.
  trimInPlace(text);
  if (beginsWithAnyIgnoringCase(text, kTitleOpeners)) {
    base::consoleLine("[LLM] Detected plain-text reasoning in title, attempting extraction...");
    // The search runs from the end, so the last acceptable line wins: "Okay, let me think."
    // followed by the line "Budget Planning Sync" gives the second line.
    const auto line = lastLine(text, [](std::string_view line) {
      const std::size_t words = wordCount(line);
      return !line.empty() && words >= 1 && words <= 8 && !beginsWithAnyIgnoringCase(line, kTitleOpeners) &&
             !line.starts_with('<') && !contains(line, "title should") && !contains(line, "words") &&
             !contains(line, "transcript");
    });
    if (line) text = *line;
    // A line chosen above cannot begin with an opener, so this holds only when no line qualified.
    // A quoted phrase inside the reasoning is the last resort.
    if (beginsWithAnyIgnoringCase(text, kTitleOpeners)) {
      for (int which = 0; which < 2; ++which) {
        const auto match = quotedTitle(which).firstMatch(text);
        if (!match) continue;
        const std::size_t words = wordCount(match->group(text, 1));
        if (words >= 2 && words <= 8) {
          // Copied before the assignment, because the group is a view into the text being
          // replaced.
          text = std::string(match->group(text, 1));
          break;
        }
      }
    }
  }

  // 4-5. Label.
  trimInPlace(text);
  if (removeLabel(text, kTitleLabels)) {
    trimInPlace(text);
    // The bare "Title" label leaves its separator behind: "Title - Budget Sync" is "- Budget Sync"
    // at this point and loses the dash here.
    if (text.starts_with(':') || text.starts_with('-')) text = std::string(text::trimmedBlanks(text.substr(1)));
  }

  // 6. Quotes.
  if (!text.empty() && ((text.front() == '"' && text.back() == '"') || (text.front() == '\'' && text.back() == '\''))) {
    text = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string();
  }
  // Handles a quote mark left at just one end, as in an opening quote that was never closed.
  if (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.erase(0, 1);
  if (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.pop_back();

  // 7-8. Bold marks, trailing punctuation.
  removeAll(text, "**");
  // Repeats so that "Sync..." becomes "Sync". Question and exclamation marks stay, and a text of
  // nothing but these marks ends up empty.
  while (!text.empty() && (text.back() == '.' || text.back() == ',' || text.back() == ':' || text.back() == ';')) {
    text.pop_back();
  }

  // 9. Length.
  if (wordCount(text) >= 11) return joined(text::spaceSeparatedWords(text, 10), " ");
  return text;
}

std::string cleanSummary(std::string_view answer) {
  std::string text = text::sanitizeUtf8(answer);
  base::consoleLine("[LLM] cleanSummary input length: " + std::to_string(text::graphemeCount(text)) + " characters");

  // 2. Reasoning blocks.
  const bool opened = contains(text, kOpen);
  if (opened && contains(text, kClose)) {
    text = detail::removeClosedThinkBlock(text);
  } else if (opened) {
    base::consoleLine("[LLM] Found unclosed <think> tag, extracting summary...");
    std::vector<std::string_view> kept;
    bool reasoning = false;
    // This branch has no closing marker anywhere, so once the opening one is met the following
    // lines stay dropped. What is kept therefore comes from before it: lines of at least 31
    // characters with a full stop or exclamation mark and no reasoning marker at the start.
    text::forEachLine(text, [&](std::string_view raw) {
      const std::string_view line = text::trimmedBlanks(raw);
      if (contains(line, kOpen)) {
        reasoning = true;
      } else if (contains(line, kClose)) {
        reasoning = false;
      } else if (line.empty() || beginsWithAny(line, kSummaryReasoningMarkers) || reasoning || line.starts_with('<') ||
                 text::graphemeCount(line) < 31) {
        // dropped
      } else if (contains(line, ".") || contains(line, "!")) {
        kept.push_back(line);
      }
      return true;
    });
    if (!kept.empty()) {
      text = joined(kept, " ");
    } else if (const auto match = detail::summarySentencePattern().firstMatch(text);
               match && text::graphemeCount(match->group(text, 1)) >= 51) {
      text = std::string(match->group(text, 1));
    }
  }

  // 3-4. Plain-text reasoning.
  trimInPlace(text);
  if (beginsWithAnyIgnoringCase(text, kSummaryOpeners)) {
    base::consoleLine("[LLM] Detected plain-text reasoning in summary, stripping preamble...");
    std::vector<std::string_view> kept;
    bool started = false;
    // Drops lines until one looks like the summary proper: a bullet, a heading, or a sentence of
    // 41 or more characters. From then on each line is kept, blank ones included, so paragraphs
    // survive and a later line may begin with "So " without being lost.
    text::forEachLine(text, [&](std::string_view raw) {
      const std::string_view line = text::trimmedBlanks(raw);
      if (line.empty()) {
        if (started) kept.push_back(line);
      } else if (started) {
        kept.push_back(line);
      } else if (beginsWithAnyIgnoringCase(line, kSummaryOpeners)) {
        // dropped
      } else if (line.starts_with('-') || line.starts_with('*') || line.starts_with("##") ||
                 (text::graphemeCount(line) >= 41 && (contains(line, ".") || contains(line, "!")))) {
        kept.push_back(line);
        started = true;
      }
      return true;
    });
    if (!kept.empty()) text = joined(kept, "\n");
  }

  // 5-6. Label, marks.
  trimInPlace(text);
  if (removeLabel(text, kSummaryLabels)) trimInPlace(text);
  removeAll(text, "**");
  // An unclosed answer that yielded nothing better still carries its opening marker, which goes
  // here. Trimming follows because removed marks can leave blanks at either end.
  removeAll(text, kOpen);
  removeAll(text, kClose);
  trimInPlace(text);
  return text;
}

std::set<std::string> cleanTags(std::string_view answer) {
  std::string text = text::sanitizeUtf8(answer);

  // 1. Reasoning blocks.
  const bool opened = contains(text, kOpen);
  if (opened && contains(text, kClose)) {
    text = detail::removeClosedThinkBlock(text);
  } else if (opened) {
    // A list written before the marker is preferred, and the comma tells it from stray text.
    // Otherwise the last line with a comma is taken, unless it mentions "think" or starts with a
    // "<".
    std::string before = text::trimmed(std::string_view(text).substr(0, text.find(kOpen)));
    if (!before.empty() && contains(before, ",")) {
      text = std::move(before);
    } else {
      if (auto line = lastLine(text, [](std::string_view line) {
            return contains(line, ",") && !line.starts_with('<') && !contains(line, "think");
          })) {
        text = std::move(*line);
      }
    }
  }

  // 2-3. Plain-text reasoning.
  trimInPlace(text);
  if (beginsWithAnyIgnoringCase(text, kTagOpeners)) {
    base::consoleLine("[LLM] Detected plain-text reasoning in tags, attempting extraction...");
    // The limit of 50 characters keeps a closing sentence from being taken for the tag list.
    if (auto line = lastLine(text, [](std::string_view line) {
          return !line.empty() && !beginsWithAnyIgnoringCase(line, kTagOpeners) && text::graphemeCount(line) < 51 &&
                 !line.starts_with('<');
        })) {
      text = std::move(*line);
    }
  }

  // 4-5. Label, marks.
  trimInPlace(text);
  if (removeLabel(text, kTagLabels)) trimInPlace(text);
  removeAll(text, "**");
  removeAll(text, "`");

  // 6-7. Pieces, in order of first appearance; the first two survive.
  std::vector<std::string> tags;
  std::size_t start = 0;
  // The bound is inclusive so that the piece after the last comma is read too; an empty text gives
  // one empty piece, which the length test rejects.
  while (start <= text.size() && tags.size() < 2) {
    const auto comma = text.find(',', start);
    const auto end = comma == std::string::npos ? text.size() : comma;
    std::string piece = text::trimmed(std::string_view(text).substr(start, end - start));
    // Advanced before the filters below, as the continue would otherwise read the same piece
    // forever.
    start = end + 1;
    if (piece.size() >= 2 && ((piece.front() == '"' && piece.back() == '"') || (piece.front() == '\'' && piece.back() == '\''))) {
      piece = piece.substr(1, piece.size() - 2);
    } else if (piece.size() == 1 && (piece == "\"" || piece == "'")) {
      piece.clear();
    }
    // A long piece with a space in it is prose rather than a tag. A long single word gets past
    // this and meets the limit of 20 below.
    if (contains(piece, " ") && text::graphemeCount(piece) >= 26) continue;
    std::string tag = text::lettersAndNumbers(text::lowercased(text::trimmedToAlphanumerics(piece, "-")), "-");
    const std::size_t length = text::graphemeCount(tag);
    // Measured and compared after normalising, so "budget, Budget, planning" gives budget and
    // planning: the repeat takes up no place and the third piece fills it.
    if (length >= 2 && length <= 20 && std::find(tags.begin(), tags.end(), tag) == tags.end()) {
      tags.push_back(std::move(tag));
    }
  }
  // The set sorts its members, so the order of appearance decides which tags survive but not the
  // order in which they are returned.
  return {tags.begin(), tags.end()};
}

}  // namespace mirel::llm
