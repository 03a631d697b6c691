#pragma once
// One loaded chat model: configuration, weights, tokenizer and chat template
// together, shared by reference between the pool's cache and the runs that
// use it. One generation at a time holds it (lock()).
//
//   auto lm = LanguageModel::load(folder);             // throws ModelLoadError
//   auto ids = lm->promptTokens(messages, std::nullopt, {{"enable_thinking", false}});
//   Generation g(*lm, ids, {.temperature = 0});
//   while (auto piece = g.next()) std::cout << *piece;
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lm/causal_lm.h"
#include "lm/chat_template.h"
#include "lm/lm_config.h"
#include "lm/lm_tokenizer.h"

namespace mirel::lm {

class LanguageModel {
 public:
  // Reads config.json, the weights (model.safetensors.index.json's shards,
  // else every *.safetensors file of the folder), the tokenizer files, and
  // computes the weights on this thread. Throws ModelLoadError naming the
  // file and the reason.
  static std::shared_ptr<LanguageModel> load(const std::filesystem::path& folder);

  const LanguageModelConfig& config() const { return model_->config(); }
  const Tokenizer& tokenizer() const { return tokenizer_; }
  const CausalLM& model() const { return *model_; }

  // Renders the chat (messages: array of {role, content}) with `templateText`
  // or the checkpoint's own template, a generation prompt appended, and
  // tokenizes it. `extra` adds template variables. Throws TemplateError
  // (TemplateRaised for the template's own raise_exception).
  std::vector<int> promptTokens(const nlohmann::ordered_json& messages, const std::optional<std::string>& templateText,
                                const nlohmann::ordered_json& extra = nlohmann::ordered_json::object()) const;
  std::string renderPrompt(const nlohmann::ordered_json& messages, const std::optional<std::string>& templateText,
                           const nlohmann::ordered_json& extra, bool addGenerationPrompt = true) const;

  // strftime_now's clock for this model's templates.
  void setClock(ChatTemplate::Clock clock);

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

 private:
  std::unique_ptr<CausalLM> model_;
  Tokenizer tokenizer_;
  std::optional<ChatTemplate> ownTemplate_;
  ChatTemplate::Clock clock_;
  std::mutex mutex_;
};

// The weight files of a checkpoint folder, in load order.
std::vector<std::filesystem::path> checkpointWeightFiles(const std::filesystem::path& folder);

}  // namespace mirel::lm
