#pragma once
// What one generation operation sends: the transcript excerpt, the prompts
// chosen from the settings or built in (by detail level), the output-language
// sentence, the session's own instructions, the model, max_tokens and the
// timeout. Settings are read at every call, never cached.
//
//   GenerationRequest r = buildGenerationRequest(GenerationOperation::summary, store, transcript,
//                                                std::nullopt, session.summaryPromptRefinement);
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/settings_store.h"
#include "common/constants.h"

namespace mirel::llm {

enum class GenerationOperation { title, summary, tags, sentiment, combined };

struct GenerationRequest {
  GenerationOperation operation = GenerationOperation::title;
  std::string model;
  // Summary and combined requests only.
  std::optional<common::Constants::SummaryDetailLevel> level;
  std::size_t transcriptWords = 0;  // space-separated pieces of the whole transcript
  std::size_t wordsUsed = 0;
  std::string systemPrompt;
  std::string userPrompt;
  int maxTokens = 0;
  double timeoutSeconds = 0;
};

// Words of transcript each operation sends at most.
std::size_t wordLimit(GenerationOperation operation);
double timeoutSeconds(GenerationOperation operation);
// "title", "summary", "tag", "sentiment", "combined": as the progress lines name them.
std::string_view operationNoun(GenerationOperation operation);

// "external" (exact) selects the user's server; anything else the built-in one.
bool isExternalProvider(const base::SettingsStore& store);
// A server URL as typed, trimmed of slashes, tabs and space separators at
// both ends (line breaks stay). The settings window tests and fetches with it.
std::string normalizedServerUrl(std::string_view stored);
// The external server's base URL, normalised; else
// http://127.0.0.1:<builtInPort>. No path is added.
std::string endpoint(const base::SettingsStore& store, int builtInPort);
// externalLLMModel (absent: empty) or llmModel (absent: "qwen3"), unchanged.
std::string currentModel(const base::SettingsStore& store);
// By exact name; names the table does not list get 32768.
int maxTokensForModel(std::string_view model);
// The most an answer of this kind needs, a reasoning block included; a model
// that does not stop by itself is cut here rather than at the time-out.
int answerTokenLimit(GenerationOperation operation);

// The argument, else the setting: "detailed" (exact) is detailed, anything else basic.
common::Constants::SummaryDetailLevel resolveDetailLevel(std::optional<common::Constants::SummaryDetailLevel> level,
                                                         const base::SettingsStore& store);
// "IMPORTANT: You MUST write your entire response in German." for "de"; nothing
// for "auto", no value, or a code the language table does not know.
std::optional<std::string> languageInstruction(const base::SettingsStore& store);

// The first `limit` space-separated words of the transcript, joined by single
// spaces; line feeds and tabs stay inside words.
struct TranscriptExcerpt {
  std::string text;
  std::size_t totalWords = 0;
  std::size_t usedWords = 0;
};
TranscriptExcerpt transcriptExcerpt(std::string_view transcript, std::size_t limit);

// `level` and `refinement` count for summary and combined requests only.
GenerationRequest buildGenerationRequest(GenerationOperation operation, const base::SettingsStore& store,
                                         std::string_view transcript,
                                         std::optional<common::Constants::SummaryDetailLevel> level = std::nullopt,
                                         const std::optional<std::string>& refinement = std::nullopt);

}  // namespace mirel::llm
