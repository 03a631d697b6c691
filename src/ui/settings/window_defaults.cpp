/*
 * Answers a key in two steps: the registered defaults are asked first, then a table local to this
 * code is searched from top to bottom. A key in both therefore gets the registered value.
 */
#include "ui/settings/window_defaults.h"

#include <string>
#include <utility>
#include <vector>

#include "common/prompts.h"
#include "common/settings_keys.h"

namespace mirel::ui::settings {

namespace {

using Value = base::SettingsStore::Value;
namespace keys = common::keys;

// Filled once, on the first call, and shared after that. The keys are views, so the text behind
// them must outlive the table.
const std::vector<std::pair<std::string_view, Value>>& unregistered() {
  using common::PromptRequest;
  using common::PromptRole;
  const auto basic = common::Constants::SummaryDetailLevel::basic;
  auto prompt = [&](PromptRequest request, PromptRole role) {
    // The prompt is copied into a string the table owns. The detail level is fixed at basic,
    // whatever level is stored in the settings.
    return Value(std::string(common::builtInPrompt(request, role, basic)));
  };
  static const std::vector<std::pair<std::string_view, Value>> table = {
      {keys::vocabularyTemperature, Value(0.0)},
      {keys::maxVocabularyLength, Value(std::int64_t{500})},
      {keys::diarizationClusteringThreshold, Value(0.6)},
      {keys::diarizationMinSpeakers, Value(std::int64_t{0})},
      {keys::diarizationMaxSpeakers, Value(std::int64_t{0})},
      {keys::diarizationMinSegmentDuration, Value(1.0)},
      {keys::autoGenerateTags, Value(true)},
      {keys::autoGenerateSentiment, Value(true)},
      {keys::combinedSystemPrompt, prompt(PromptRequest::combinedAnalysis, PromptRole::system)},
      {keys::combinedUserPrompt, prompt(PromptRequest::combinedAnalysis, PromptRole::user)},
      {keys::summarySystemPrompt, prompt(PromptRequest::summary, PromptRole::system)},
      {keys::summaryUserPrompt, prompt(PromptRequest::summary, PromptRole::user)},
  };
  return table;
}

}  // namespace

Value windowDefault(std::string_view key) {
  if (auto registered = common::registeredDefault(key)) return *registered;
  // The number types matter to a reader of the value: 500 is held as an integer, 0.6 as a double.
  for (const auto& [name, value] : unregistered()) {
    if (name == key) return value;
  }
  return Value(std::string());
}

}  // namespace mirel::ui::settings
