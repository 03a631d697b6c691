#pragma once
// The model pool as its clients see it: the table of supported models and a
// run that holds an inference slot for the length of an operation.
//
//   auto result = pool.run<ChatResult>("qwen3", [&](ModelRunner& r, const ModelConfig& c) {
//     return r.runChat(messages, 0.7f, 4096, c.customChatTemplate, nullptr, stop);
//   }, stop);
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "llm/model_config.h"
#include "llm/model_runner.h"

namespace mirel::llm {

class ChatModelPool {
 public:
  using Operation = std::function<void(ModelRunner&, const ModelConfig&)>;

  virtual ~ChatModelPool() = default;

  // The fixed table of built-in models, keyed by model identifier.
  virtual std::map<std::string, ModelConfig> supportedModels() = 0;

  // Waits for a slot (at most two inferences, one per model), loads the model
  // if needed, runs the operation and releases the slot whatever happens.
  // Throws ModelPoolError (unknownModel, loadFailed), whatever the operation
  // throws, and CancellationError when `stop` is requested while waiting.
  virtual void runOperation(const std::string& modelName, const Operation& operation,
                            std::stop_token stop) = 0;

  template <class F>
  auto run(const std::string& modelName, F&& operation, std::stop_token stop = {})
      -> std::invoke_result_t<F&, ModelRunner&, const ModelConfig&> {
    using R = std::invoke_result_t<F&, ModelRunner&, const ModelConfig&>;
    if constexpr (std::is_void_v<R>) {
      runOperation(modelName, Operation(std::forward<F>(operation)), std::move(stop));
    } else {
      std::optional<R> result;
      runOperation(
          modelName,
          [&](ModelRunner& runner, const ModelConfig& config) { result.emplace(operation(runner, config)); },
          std::move(stop));
      return std::move(*result);
    }
  }
};

}  // namespace mirel::llm
