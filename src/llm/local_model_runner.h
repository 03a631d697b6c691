#pragma once
// The runner of a model loaded by the local runtime: one chat completion,
// prompt through the model's own template (enable_thinking off) or a custom
// one, pieces streamed to the callback, "length" at maxTokens.
#include <memory>

#include "llm/model_pool.h"
#include "llm/model_runner.h"
#include "lm/generation.h"
#include "lm/language_model.h"

namespace mirel::llm {

class LocalModelRunner final : public ModelRunner {
 public:
  // The sampler's seed and stop-id handling can be set for tests and
  // benchmarks; the rest follows the fixed generation parameters.
  explicit LocalModelRunner(std::shared_ptr<lm::LanguageModel> model, lm::SamplingOptions base = {});

  ChatResult runChat(const std::vector<ChatMessage>& messages, float temperature, std::int64_t maxTokens,
                     const std::optional<std::string>& customChatTemplate, const TokenCallback& onToken,
                     std::stop_token stop) override;

 private:
  std::shared_ptr<lm::LanguageModel> model_;
  lm::SamplingOptions base_;
};

// A container over a loaded model.
std::shared_ptr<ModelContainer> makeLocalModelContainer(std::shared_ptr<lm::LanguageModel> model);

}  // namespace mirel::llm
