/*
 * Assembles everything one generation call needs from the settings, the transcript and fixed
 * tables per operation. buildGenerationRequest drives the rest: it settles the detail level and
 * model, cuts the transcript to the operation's word limit, then builds the system prompt and
 * fills the transcript into the user prompt. The settings are only read, and the result is a plain
 * value that the caller owns.
 */
#include "llm/generation_request.h"

#include <algorithm>

#include <map>
#include <unordered_set>

#include "common/prompts.h"
#include "common/settings_keys.h"
#include "text/unicode_text.h"

namespace mirel::llm {

namespace keys = common::keys;
using common::Constants::SummaryDetailLevel;

namespace {

// Decides both whether a request carries a detail level and whether it accepts extra instructions
// for the session.
bool isLevelled(GenerationOperation operation) {
  return operation == GenerationOperation::summary || operation == GenerationOperation::combined;
}

// Ties an operation to the settings keys of its two prompts and to the built-in texts that stand
// in for them.
struct PromptKeys {
  std::string_view system;
  std::string_view user;
  common::PromptRequest request;
  // Built-in texts a stored prompt may equal; none for the single pairs,
  // whose settings are used whenever they hold a value.
  const std::unordered_set<std::string>* knownSystem = nullptr;
  const std::unordered_set<std::string>* knownUser = nullptr;
};

PromptKeys promptKeys(GenerationOperation operation) {
  namespace C = common::Constants;
  switch (operation) {
    case GenerationOperation::title:
      return {keys::titleSystemPrompt, keys::titleUserPrompt, common::PromptRequest::title};
    case GenerationOperation::summary:
      return {keys::summarySystemPrompt, keys::summaryUserPrompt, common::PromptRequest::summary,
              &C::knownDefaultSummarySystemPrompts(), &C::knownDefaultSummaryUserPrompts()};
    case GenerationOperation::tags:
      return {keys::tagsSystemPrompt, keys::tagsUserPrompt, common::PromptRequest::tags};
    case GenerationOperation::sentiment:
      return {keys::sentimentSystemPrompt, keys::sentimentUserPrompt, common::PromptRequest::sentiment};
    case GenerationOperation::combined:
      return {keys::combinedSystemPrompt, keys::combinedUserPrompt, common::PromptRequest::combinedAnalysis,
              &C::knownDefaultCombinedSystemPrompts(), &C::knownDefaultCombinedUserPrompts()};
  }
  return {};
}

std::string chosenPrompt(const base::SettingsStore& store, std::string_view key,
                         const std::unordered_set<std::string>* known, common::PromptRequest request,
                         common::PromptRole role, SummaryDetailLevel level) {
  auto stored = store.string(key);
  // A stored text equal to a known default does not count as an edit, so the built-in prompt for
  // the requested level is used. Otherwise a saved copy of a default would stay in force whatever
  // level is asked for.
  if (stored && (!known || !known->contains(*stored))) return std::move(*stored);
  return std::string(common::builtInPrompt(request, role, level));
}

// Inserted text is not searched again, so a transcript that itself contains the placeholder goes
// in word for word and cannot expand a second time.
void replaceAll(std::string& text, std::string_view placeholder, std::string_view replacement) {
  std::string out;
  std::size_t at = 0;
  for (auto hit = text.find(placeholder); hit != std::string::npos; hit = text.find(placeholder, at)) {
    out.append(text, at, hit - at);
    out.append(replacement);
    at = hit + placeholder.size();
  }
  if (at == 0) return;
  out.append(text, at);
  text = std::move(out);
}

}  // namespace

// Counted in space-separated words from the start of the transcript; transcriptExcerpt drops what
// lies beyond.
std::size_t wordLimit(GenerationOperation operation) {
  switch (operation) {
    case GenerationOperation::title: return 500;
    case GenerationOperation::summary: return 4000;
    case GenerationOperation::tags: return 1000;
    case GenerationOperation::sentiment: return 2000;
    case GenerationOperation::combined: return 4000;
  }
  return 0;
}

double timeoutSeconds(GenerationOperation operation) {
  switch (operation) {
    case GenerationOperation::title: return 60;
    case GenerationOperation::summary: return 120;
    case GenerationOperation::tags: return 60;
    case GenerationOperation::sentiment: return 60;
    // The same 180 stands in chat_model_speed.h as kCombinedTimeoutSeconds, by which the default
    // model is chosen, so the two must change together.
    case GenerationOperation::combined: return 180;
  }
  return 0;
}

std::string_view operationNoun(GenerationOperation operation) {
  switch (operation) {
    case GenerationOperation::title: return "title";
    case GenerationOperation::summary: return "summary";
    case GenerationOperation::tags: return "tag";
    case GenerationOperation::sentiment: return "sentiment";
    case GenerationOperation::combined: return "combined";
  }
  return {};
}

bool isExternalProvider(const base::SettingsStore& store) { return common::settings::isExternalLLMProvider(store); }

std::string normalizedServerUrl(std::string_view stored) {
  // Slashes, tabs and space separators go from both ends; line breaks stay.
  std::string_view view = stored;
  // Starting one above the size forces a first pass, and passes repeat until one removes nothing,
  // because dropping a slash can expose a blank. "host/ /" becomes "host/ ", then "host", and the
  // third pass ends the loop.
  for (std::size_t before = view.size() + 1; view.size() != before;) {
    before = view.size();
    view = text::trimmedBlanks(view);
    while (!view.empty() && view.front() == '/') view.remove_prefix(1);
    while (!view.empty() && view.back() == '/') view.remove_suffix(1);
  }
  return std::string(view);
}

// The port matters only for the built-in server; with an external provider it is ignored and the
// stored address is used instead.
std::string endpoint(const base::SettingsStore& store, int builtInPort) {
  if (!isExternalProvider(store)) return "http://127.0.0.1:" + std::to_string(builtInPort);
  return normalizedServerUrl(
      store.string(keys::externalLLMURL).value_or(std::string(common::defaults::externalLLMURL)));
}

std::string currentModel(const base::SettingsStore& store) {
  // An external provider has no default model: without a setting the name is empty, and
  // maxTokensForModel then gives its fallback.
  if (isExternalProvider(store)) return store.string(keys::externalLLMModel).value_or("");
  return store.string(keys::llmModel).value_or("qwen3");
}

int maxTokensForModel(std::string_view model) {
  // The transparent comparator lets find take the string_view directly, without building a string
  // for each lookup.
  static const std::map<std::string, int, std::less<>> table = {
      {"qwen3", 32768},       {"qwen3-1.7b", 32768},  {"qwen3-30b", 32768},      {"qwen3-32b", 32768},
      {"qwen3-235b", 32768},  {"llama3.2", 131072},   {"llama3.2-1b", 131072},   {"deepseek-r1", 65536},
      {"deepseek-r1-8b", 65536}, {"qwen2.5", 131072}, {"gpt-oss", 32768},        {"gpt-oss-120b", 32768},
  };
  const auto it = table.find(model);
  return it == table.end() ? 32768 : it->second;
}

int answerTokenLimit(GenerationOperation operation) {
  switch (operation) {
    case GenerationOperation::title: return 1024;
    case GenerationOperation::summary: return 2048;
    case GenerationOperation::tags: return 1024;
    case GenerationOperation::sentiment: return 1024;
    case GenerationOperation::combined: return 3072;
  }
  return 1024;
}

SummaryDetailLevel resolveDetailLevel(std::optional<SummaryDetailLevel> level, const base::SettingsStore& store) {
  // A level passed by the caller overrides the stored setting.
  if (level) return *level;
  return common::settings::summaryDetailLevelIsDetailed(store) ? SummaryDetailLevel::detailed
                                                                : SummaryDetailLevel::basic;
}

std::optional<std::string> languageInstruction(const base::SettingsStore& store) {
  const auto code = store.string(keys::summaryLanguage);
  // No setting, "auto" and a code without a display name all mean that the prompt gets no language
  // instruction.
  if (!code || *code == "auto") return std::nullopt;
  const auto name = common::Constants::languageDisplayName(*code);
  if (!name) return std::nullopt;
  return "IMPORTANT: You MUST write your entire response in " + *name + ".";
}

TranscriptExcerpt transcriptExcerpt(std::string_view transcript, std::size_t limit) {
  const auto words = text::spaceSeparatedWords(transcript, limit);
  TranscriptExcerpt excerpt;
  // Counted over the whole transcript, so a caller can tell that it was cut: 5000 words under a
  // limit of 4000 give totalWords 5000 and usedWords 4000.
  excerpt.totalWords = text::spaceSeparatedWordCount(transcript);
  excerpt.usedWords = words.size();
  for (std::size_t i = 0; i < excerpt.usedWords; ++i) {
    if (i) excerpt.text += ' ';
    excerpt.text.append(words[i]);
  }
  return excerpt;
}

GenerationRequest buildGenerationRequest(GenerationOperation operation, const base::SettingsStore& store,
                                         std::string_view transcript, std::optional<SummaryDetailLevel> level,
                                         const std::optional<std::string>& refinement) {
  GenerationRequest request;
  request.operation = operation;
  const bool levelled = isLevelled(operation);
  // For the other operations basic merely fills the argument of the prompt lookup; request.level
  // stays unset.
  const SummaryDetailLevel resolved = levelled ? resolveDetailLevel(level, store) : SummaryDetailLevel::basic;
  if (levelled) request.level = resolved;
  request.model = currentModel(store);

  TranscriptExcerpt excerpt = transcriptExcerpt(transcript, wordLimit(operation));
  request.transcriptWords = excerpt.totalWords;
  request.wordsUsed = excerpt.usedWords;

  // From here on this local hides the namespace alias of the same name, so settings keys are
  // reached through its members.
  const PromptKeys keys = promptKeys(operation);
  request.systemPrompt =
      chosenPrompt(store, keys.system, keys.knownSystem, keys.request, common::PromptRole::system, resolved);
  // The language instruction goes in front of the prompt and the session's instructions behind it,
  // whether the prompt is built in or edited by the user.
  if (const auto instruction = languageInstruction(store)) {
    request.systemPrompt = *instruction + " " + request.systemPrompt;
  }
  if (levelled && refinement && !refinement->empty()) {
    request.systemPrompt += "\n\nAdditional instructions for this session:\n" + *refinement;
  }
  request.userPrompt = chosenPrompt(store, keys.user, keys.knownUser, keys.request, common::PromptRole::user, resolved);
  // Only the user prompt is filled in. An edited prompt without the placeholder therefore carries
  // no transcript.
  replaceAll(request.userPrompt, "{transcript}", excerpt.text);

  // For a combined request on "qwen3" this is min(32768, 3072) = 3072. Every model limit in the
  // table exceeds every answer limit, so at present the operation decides.
  request.maxTokens = std::min(maxTokensForModel(request.model), answerTokenLimit(operation));
  request.timeoutSeconds = timeoutSeconds(operation);
  return request;
}

}  // namespace mirel::llm
