/*
 * Turns a language model's free-form answer into a title, summary, tags and sentiment labels, even
 * when the JSON is wrapped in reasoning, code fences or prose. parseCombinedResponse goes from
 * strict to loose: the prepared text as JSON, then the first balanced object in it, then patterns
 * over the raw answer. parseSentiment shares the preparation and the brace matching for an answer
 * that holds sentiment alone. Sentiment labels are checked against one fixed set on each path, and
 * nothing but compiled patterns and the logger is kept between calls.
 */
#include "llm/structured_answer.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/logging.h"
#include "common/prompts.h"
#include "llm/answer_cleaner.h"
#include "llm/text_pattern.h"
#include "text/unicode_text.h"
#include "text/utf8.h"

namespace mirel::llm {


using Json = nlohmann::ordered_json;

namespace {

const base::Logger& logger() {
  static const base::Logger log("LLMService");
  return log;
}

// Replaces each \s with the text of TextPattern::icuSpace and copies the rest. It does not track
// escapes, so a pattern must not contain an escaped backslash followed by an s.
std::string withIcuSpace(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
      out.append(TextPattern::icuSpace);
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

// "<think>[\s\S]*?</think>": the run up to the first closing marker is taken
// whole, and a block that never closes ends the search (every later opening
// marker would run into the same end).
}  // namespace

const TextPattern& detail::closedThinkBlockPattern() {
  // The lookahead lets a lone "<" stand inside the block, so "<think>a<b</think>" matches whole.
  // The possessive quantifiers prevent backtracking through long reasoning.
  static const TextPattern p("<think>(?:[^<]++|<(?!/think>))*+(*SKIP)</think>");
  return p;
}

namespace {

const TextPattern& fencePattern() {
  // Also takes the white space after the marker, so what follows the match starts at the content.
  static const TextPattern p(withIcuSpace(R"(```(?:json)?\s*\n?)"));
  return p;
}
const TextPattern& fallbackTitle() {
  static const TextPattern p(withIcuSpace(R"re("title"\s*:\s*"([^"]+)")re"));
  return p;
}
const TextPattern& fallbackSummary() {
  // Needs ten characters or more: "Too short" has nine and is not taken as a summary.
  static const TextPattern p(withIcuSpace(R"re("summary"\s*:\s*"([^"]{10,})")re"));
  return p;
}
// The list and the object end at their first closing bracket; when there is
// none, no later start can find one either.
const TextPattern& fallbackTags() {
  static const TextPattern p(withIcuSpace(R"re("tags"\s*:\s*\[([^\]]++)(*SKIP)\])re"));
  return p;
}
const TextPattern& fallbackSentiment() {
  static const TextPattern p(withIcuSpace(R"re("sentiment"\s*:\s*\{([^}]++)(*SKIP)\})re"));
  return p;
}

// An exact lookup, so callers must trim and lowercase first.
bool isValidLabel(const std::string& label) { return common::Constants::validSentimentLabels().contains(label); }

std::string sentimentLabel(std::string_view value) { return text::trimmed(text::lowercased(value)); }

// Swift-like textual form of the map, for the log: ["Ann": "positive"].
std::string describe(const std::map<std::string, std::string>& map) {
  if (map.empty()) return "[:]";
  std::string out = "[";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    out += "\"" + key + "\": \"" + value + "\"";
  }
  return out + "]";
}

// A missing member and one of another type both give an empty string, so callers test only for
// empty.
std::string stringMember(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The array under `name` when it is non-empty and holds objects only.
const Json* objectList(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_array() || it->empty()) return nullptr;
  for (const auto& element : *it) {
    if (!element.is_object()) return nullptr;
  }
  // Points into object, so it is valid only while object lives unchanged.
  return &*it;
}

std::optional<Json> parseJsonObjectOrArray(std::string_view candidate) {
  // The parser rejects malformed UTF-8, so one bad byte would otherwise lose the whole answer.
  const std::string valid = text::sanitizeUtf8(candidate);
  Json value = Json::parse(valid, nullptr, false);
  // With exceptions turned off, a failed parse comes back as a discarded value. Bare values such
  // as "positive" or 12 are refused too.
  if (value.is_discarded() || !(value.is_object() || value.is_array())) return std::nullopt;
  return value;
}

// Removes whole runs of either quote at both ends; text made only of quotes gives an empty string.
std::string stripQuotes(std::string_view s) {
  const auto begin = s.find_first_not_of("\"'");
  if (begin == std::string_view::npos) return {};
  const auto end = s.find_last_not_of("\"'");
  return std::string(s.substr(begin, end - begin + 1));
}

}  // namespace

// Removes the reasoning first and the code fence second, so a fence inside closed reasoning is not
// taken for the answer's own.
std::string prepareStructuredAnswer(std::string_view answer) {
  std::string prepared = text::trimmed(text::sanitizeUtf8(answer));
  if (const auto block = detail::closedThinkBlockPattern().firstMatch(prepared)) {
    prepared = text::trimmed(prepared.substr(0, block->begin()) + prepared.substr(block->end()));
  }
  if (const auto open = prepared.find("<think>"); open != std::string::npos) {
    if (const auto close = prepared.find("</think>"); close != std::string::npos) {
      // Reached when a second block follows the one cut above: "X<think>b</think>Y" becomes "Y",
      // so the text before the marker goes too. The 8 is the length of "</think>".
      prepared = text::trimmed(std::string_view(prepared).substr(close + 8));
    } else if (const auto brace = prepared.find('{', open + 7); brace != std::string::npos) {
      // The reasoning never closes, so the answer is taken to start at the first brace after the
      // marker. Without a brace the text stays as it is.
      prepared = prepared.substr(brace);
    }
  }
  if (const auto fence = fencePattern().firstMatch(prepared)) {
    prepared = prepared.substr(fence->end());
    // Cuts at the last fence, so backticks inside a JSON string do not end the answer early.
    // Without a closing fence the text runs to the end.
    if (const auto last = prepared.rfind("```"); last != std::string::npos) prepared.resize(last);
  }
  return text::trimmed(prepared);
}

// Gives nullopt only when the text is not a JSON object. An object with missing members still
// counts as a result, so "{}" ends the caller's fallbacks.
std::optional<CombinedResult> combinedResult(std::string_view candidate) {
  const auto parsed = parseJsonObjectOrArray(candidate);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& object = *parsed;

  std::string tagsText;
  if (const auto tags = object.find("tags"); tags != object.end()) {
    if (tags->is_string()) {
      tagsText = tags->get<std::string>();
    } else if (tags->is_array()) {
      std::string joined;
      bool allStrings = true;
      for (std::size_t i = 0; i < tags->size() && allStrings; ++i) {
        allStrings = (*tags)[i].is_string();
        // One element that is not a string leaves the tags text empty, while ["a", "b"] becomes
        // "a, b", the same form as a plain string.
        if (!allStrings) break;
        if (i) joined += ", ";
        joined += (*tags)[i].get<std::string>();
      }
      if (allStrings) tagsText = std::move(joined);
    }
  }
  const auto sentiment = object.find("sentiment");

  CombinedResult result;
  result.title = cleanTitle(stringMember(object, "title"));
  result.summary = cleanSummary(mergeStructuredFields(stringMember(object, "summary"), object));
  result.tags = cleanTags(tagsText);
  // A null pointer means the member is absent, which is no error; a JSON null is passed on and
  // logged as an unexpected type.
  result.sentiment = cleanSentiment(sentiment == object.end() ? nullptr : &*sentiment);
  return result;
}

// Appends the structured lists to the summary as plain lines. Summary "Plan" with a decision by
// "Ann" to "ship" gives "Plan", "Decisions Made:" and "- Ann: ship" on three lines.
std::string mergeStructuredFields(const std::string& summary, const Json& object) {
  std::vector<std::string> lines;
  if (std::string trimmed = text::trimmed(summary); !trimmed.empty()) lines.push_back(std::move(trimmed));

  if (const Json* points = objectList(object, "keyDiscussionPoints")) {
    lines.emplace_back("Key Discussion Points:");
    for (const auto& point : *points) {
      const std::string heading = stringMember(point, "heading");
      const std::string details = stringMember(point, "details");
      if (!heading.empty()) lines.push_back("- " + heading);
      // Details are indented under their heading, or become the bullet themselves when there is no
      // heading.
      if (!details.empty()) lines.push_back((heading.empty() ? "- " : "  - ") + details);
    }
  }
  if (const Json* decisions = objectList(object, "decisions")) {
    lines.emplace_back("Decisions Made:");
    for (const auto& decision : *decisions) {
      const std::string who = stringMember(decision, "who");
      const std::string what = stringMember(decision, "what");
      if (what.empty()) continue;
      lines.push_back(who.empty() ? "- " + what : "- " + who + ": " + what);
    }
  }
  if (const Json* actionables = objectList(object, "actionables")) {
    lines.emplace_back("Actionables:");
    for (const auto& actionable : *actionables) {
      const std::string who = stringMember(actionable, "who");
      const std::string what = stringMember(actionable, "what");
      if (what.empty()) continue;
      lines.push_back(who.empty() ? "- " + what : "- " + what + " (" + who + ")");
    }
  }

  // Fewer than two lines means no list was added, so the summary goes back untouched, without even
  // the trimming.
  if (lines.size() < 2) return summary;
  base::consoleLine("[LLM] Merged structured fields (keyDiscussionPoints/decisions/actionables) into summary");
  std::string merged;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) merged += '\n';
    merged += lines[i];
  }
  return merged;
}

// Returns the first balanced object as a view into s, which must outlive it. Braces inside strings
// do not count: from x {"a":"}"} y it takes {"a":"}"}. If the braces never balance, there is no
// result.
std::optional<std::string_view> extractJSONObject(std::string_view s) {
  const auto first = s.find('{');
  if (first == std::string_view::npos) return std::nullopt;
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (std::size_t i = first; i < s.size(); ++i) {
    const char c = s[i];
    if (escaped) {
      // The character after a backslash is skipped whatever it is, so an escaped quote does not
      // end the string.
      escaped = false;
    } else if (inString && c == '\\') {
      escaped = true;
    } else if (c == '"') {
      inString = !inString;
    } else if (!inString && c == '{') {
      // The scan starts at the first brace, so quotes in the prose before it cannot upset the
      // string tracking.
      ++depth;
    } else if (!inString && c == '}' && --depth == 0) {
      return s.substr(first, i - first + 1);
    }
  }
  return std::nullopt;
}

CombinedResult parseCombinedResponse(std::string_view answer) {
  const std::string prepared = prepareStructuredAnswer(answer);
  if (auto result = combinedResult(prepared)) return std::move(*result);

  base::consoleLine("[LLM] JSON parsing failed, attempting brace-matching fallback...");
  // When the object is the whole prepared text, the same parse has just failed, so it is not tried
  // again.
  if (const auto part = extractJSONObject(prepared); part && *part != prepared) {
    if (auto result = combinedResult(*part)) return std::move(*result);
    base::consoleLine("[LLM] Brace-matched JSON still invalid, falling through to regex...");
  }
  base::consoleLine("[LLM] Brace-matching failed, attempting regex fallback...");
  // Takes the raw answer, since the preparation may have cut away text that still holds a field.
  return regexFallbackParse(answer);
}

CombinedResult regexFallbackParse(std::string_view rawAnswer) {
  // The groups used below are views into this string, so it must live until the end of the
  // function.
  const std::string raw = text::sanitizeUtf8(rawAnswer);
  CombinedResult result;
  // Each field is searched by itself, so a broken one does not cost the others. A one-character
  // title is ignored.
  if (const auto m = fallbackTitle().firstMatch(raw); m && text::graphemeCount(m->group(raw, 1)) >= 2) {
    result.title = cleanTitle(m->group(raw, 1));
  }
  if (const auto m = fallbackSummary().firstMatch(raw); m && text::graphemeCount(m->group(raw, 1)) >= 2) {
    result.summary = cleanSummary(m->group(raw, 1));
  }
  if (const auto m = fallbackTags().firstMatch(raw)) result.tags = cleanTags(m->group(raw, 1));
  if (const auto m = fallbackSentiment().firstMatch(raw)) {
    const std::string_view body = m->group(raw, 1);
    std::size_t start = 0;
    while (start <= body.size()) {
      const auto comma = body.find(',', start);
      const std::string_view piece = body.substr(start, comma == std::string_view::npos ? body.size() - start : comma - start);
      // Moved on before the tests below, so a skipped piece still advances. After the last piece
      // it becomes size + 1, which ends the loop.
      start = comma == std::string_view::npos ? body.size() + 1 : comma + 1;
      const auto colon = piece.find(':');
      // Exactly one colon is required: "Ann": "positive" passes, while "10:30": "positive" is
      // skipped because its key and value cannot be told apart.
      if (colon == std::string_view::npos || piece.find(':', colon + 1) != std::string_view::npos) continue;
      const std::string key = stripQuotes(text::trimmed(piece.substr(0, colon)));
      const std::string label = text::lowercased(stripQuotes(text::trimmed(piece.substr(colon + 1))));
      if (!key.empty() && isValidLabel(label)) result.sentiment[key] = label;
    }
  }
  return result;
}

std::map<std::string, std::string> parseSentiment(std::string_view answer) {
  std::string prepared = prepareStructuredAnswer(answer);
  // Matching braces before parsing drops prose around the object, and [{"Ann":"positive"}] is
  // reduced to its first object.
  if (const auto part = extractJSONObject(prepared)) prepared = std::string(*part);
  const auto parsed = parseJsonObjectOrArray(prepared);
  if (!parsed) {
    logger().error("Failed to parse sentiment JSON response, returning empty sentiment");
    return {};
  }
  return cleanSentiment(&*parsed);
}

// Accepts an object of speaker to label, or one bare label. A bad entry is logged and skipped
// without losing the rest, and a null pointer gives an empty map without a log line.
std::map<std::string, std::string> cleanSentiment(const Json* value) {
  if (!value) return {};
  std::map<std::string, std::string> result;
  if (value->is_object()) {
    for (const auto& [rawKey, member] : value->items()) {
      const std::string key = text::trimmed(rawKey);
      if (key.empty()) {
        logger().error("Skipping sentiment entry with empty speaker key");
        continue;
      }
      if (!member.is_string()) {
        logger().error("Skipping non-string sentiment value for speaker '%s': %s", rawKey, member.type_name());
        continue;
      }
      const std::string label = sentimentLabel(member.get<std::string>());
      if (isValidLabel(label)) {
        // Keys are trimmed, so "Ann" and " Ann " share one entry and the later valid label wins.
        result[key] = label;
      } else {
        logger().error("Skipping invalid sentiment label '%s' for speaker '%s'", member.get<std::string>(), rawKey);
      }
    }
  } else if (value->is_string()) {
    const std::string label = sentimentLabel(value->get<std::string>());
    if (isValidLabel(label)) {
      // A bare label names no speaker, so it is filed under a fixed key.
      result["overall"] = label;
    } else {
      logger().error("Skipping invalid standalone sentiment label '%s'", value->get<std::string>());
    }
  } else {
    logger().error("Unexpected sentiment value type: %s", value->type_name());
  }
  logger().info("cleanSentiment output: %s", describe(result));
  return result;
}

}  // namespace mirel::llm
