#pragma once
// The built-in prompt texts of the language-model requests, the sets that
// recognise a stored prompt as built-in, and the sentiment labels.
//
// A stored prompt found in its set (current or earlier built-in text) is not
// the user's own, so the service uses builtInPrompt(...) for the level of the
// request instead:
//
//   if (stored.empty() || Constants::knownDefaultSummaryUserPrompts().contains(stored))
//     prompt = builtInPrompt(PromptRequest::summary, PromptRole::user, level);
//
// User prompts end with "Transcript:\n{transcript}"; the service replaces the
// placeholder with the transcript. System prompts have no placeholder.
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/constants.h"

namespace mirel::common {

// Current texts. Title, tags and sentiment have one pair each (the title and
// tags texts are also the settings window's defaults for their keys).
extern const std::string_view defaultTitleSystemPrompt;
extern const std::string_view defaultTitleUserPrompt;
extern const std::string_view defaultTagsSystemPrompt;
extern const std::string_view defaultTagsUserPrompt;
extern const std::string_view defaultSentimentSystemPrompt;
extern const std::string_view defaultSentimentUserPrompt;
// Summary and combined analysis, offered by level.
extern const std::string_view defaultCombinedSystemPromptBasic;
extern const std::string_view defaultCombinedSystemPromptDetailed;
extern const std::string_view defaultCombinedUserPromptBasic;
extern const std::string_view defaultCombinedUserPromptDetailed;
extern const std::string_view defaultSummarySystemPromptBasic;
extern const std::string_view defaultSummarySystemPromptDetailed;
extern const std::string_view defaultSummaryUserPromptBasic;
extern const std::string_view defaultSummaryUserPromptDetailed;

// Earlier texts: never offered, only recognised so that a stored copy gives
// way to the current text.
extern const std::string_view legacyCombinedUserPromptBasicNoSentiment;
extern const std::string_view legacyCombinedUserPromptDetailedNoSentiment;
extern const std::string_view legacyCombinedUserPromptConcise;
extern const std::string_view legacySummarySystemPromptConcise;
extern const std::string_view legacySummaryUserPromptConcise;

enum class PromptRequest { combinedAnalysis, summary, title, tags, sentiment };
enum class PromptRole { system, user };

// The current built-in text for a request, prompt role and detail level (the
// level matters for the summary and the combined analysis only).
std::string_view builtInPrompt(PromptRequest request, PromptRole role,
                               Constants::SummaryDetailLevel level);

namespace Constants {

// Every built-in text that may be stored under the matching setting
// (combinedUserPrompt, combinedSystemPrompt, summaryUserPrompt,
// summarySystemPrompt). Membership is whole-string equality: no trimming,
// no case folding. Built once, safe on concurrent first use.
const std::unordered_set<std::string>& knownDefaultCombinedUserPrompts();    // 5
const std::unordered_set<std::string>& knownDefaultCombinedSystemPrompts();  // 2
const std::unordered_set<std::string>& knownDefaultSummaryUserPrompts();     // 3
const std::unordered_set<std::string>& knownDefaultSummarySystemPrompts();   // 3

// "positive", "negative", "neutral", "mixed": lower case only.
const std::unordered_set<std::string>& validSentimentLabels();

}  // namespace Constants

}  // namespace mirel::common
