#pragma once
// Reads the two answers that ask for JSON: the combined answer (title,
// summary, tags, sentiment) and the sentiment answer. Reasoning blocks, code
// fences, text around the object and broken JSON are expected; these never
// fail. The combined reader falls back from a JSON reading to a balanced-brace
// reading to four patterns on the raw answer.
//
//   CombinedResult r = parseCombinedResponse(answer);
//   std::map<std::string, std::string> s = parseSentiment(answer);
//
// "[LLM]" lines go to standard output, the rest to the "LLMService" log.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "llm/combined_result.h"

namespace mirel::llm {

CombinedResult parseCombinedResponse(std::string_view answer);
std::map<std::string, std::string> parseSentiment(std::string_view answer);

// The steps behind them.
// Trims, drops a reasoning block (closed, or open with the object after it)
// and a code fence.
std::string prepareStructuredAnswer(std::string_view answer);
// Nothing unless the text is one JSON object.
std::optional<CombinedResult> combinedResult(std::string_view text);
CombinedResult regexFallbackParse(std::string_view rawAnswer);
// The summary with "keyDiscussionPoints", "decisions" and "actionables" of
// `object` appended as sections; unchanged when they add nothing.
std::string mergeStructuredFields(const std::string& summary, const nlohmann::ordered_json& object);
// The first balanced "{" ... "}" (braces inside strings do not count).
std::optional<std::string_view> extractJSONObject(std::string_view text);
// Valid labels only; `value` null means nothing was given. Members are read
// in document order, so of two keys that trim alike the later wins.
std::map<std::string, std::string> cleanSentiment(const nlohmann::ordered_json* value);

class TextPattern;
namespace detail {
// "<think>[\s\S]*?</think>" in a form that stays linear on long answers.
const TextPattern& closedThinkBlockPattern();
}  // namespace detail

}  // namespace mirel::llm
