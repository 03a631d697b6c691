#pragma once
// Reduces a model's answer to the value stored in a session. Models think
// aloud in <think> blocks (sometimes never closed), reason in plain text,
// and dress the value in labels, bold marks, quotes and code marks; these
// never fail and return whatever is left, possibly empty.
//
//   cleanTitle("<think>...</think>\n\nTitle: Budget Planning Sync.")  // "Budget Planning Sync"
//   cleanTags("Tags: **budget**, Planning")                             // {"budget", "planning"}
//
// "[LLM]" diagnostic lines go to standard output. Any thread.
#include <set>
#include <string>
#include <string_view>

namespace mirel::llm {

class TextPattern;

std::string cleanTitle(std::string_view answer);
std::string cleanSummary(std::string_view answer);
// At most two tags: the first two in order of first appearance.
std::set<std::string> cleanTags(std::string_view answer);

namespace detail {

// The text before the first "<think>" joined to the text after the first
// "</think>", trimmed; for answers that hold both markers.
std::string removeClosedThinkBlock(std::string_view text);

// The summary's sentence pattern, "([A-Z][^<]*?[.!?])(?:\s|$)" in a form
// that stays linear on long answers.
const TextPattern& summarySentencePattern();

}  // namespace detail

}  // namespace mirel::llm
