/*
 * Offers the pool interface without being able to run a model: the table can be listed, and each
 * run ends in an exception before its operation is called.
 */
#include "llm/no_runtime_model_pool.h"

#include "llm/model_pool_error.h"

namespace mirel::llm {

namespace {

class NoRuntimeModelPool final : public ChatModelPool {
 public:
  std::map<std::string, ModelConfig> supportedModels() override {
    // The chat templates matter only to a runtime, which this build lacks.
    static const std::map<std::string, ModelConfig> table = [] {
      std::map<std::string, ModelConfig> t;
      for (ModelConfig c : {
               // These ids, repositories, names and sizes repeat those in
               // ModelPool::builtInModels. Nothing ties the two tables together, so a change to
               // one must be made in the other as well.
               ModelConfig{"qwen3", "mlx-community/Qwen2.5-7B-Instruct-4bit", "Qwen 2.5 7B", "4.3 GB", {}},
               ModelConfig{"qwen3-1.7b", "mlx-community/Qwen2.5-1.5B-Instruct-4bit", "Qwen 2.5 1.5B", "938 MB", {}},
               ModelConfig{"llama3.2", "mlx-community/Llama-3.2-3B-Instruct-4bit", "Llama 3.2 3B", "1.7 GB", {}},
               ModelConfig{"llama3.2-1b", "mlx-community/Llama-3.2-1B-Instruct-4bit", "Llama 3.2 1B", "876 MB", {}},
               ModelConfig{"deepseek-r1-8b", "mlx-community/DeepSeek-R1-Distill-Qwen-7B-4bit", "DeepSeek R1 7B",
                           "4.5 GB", {}},
           }) {
        t.emplace(c.id, c);
      }
      return t;
    }();
    return table;
  }

  void runOperation(const std::string& modelName, const Operation&, std::stop_token) override {
    // Tested first, so that a mistyped id is reported as unknownModel and only a listed one as
    // loadFailed.
    if (!supportedModels().count(modelName)) throw ModelPoolError::unknownModel(modelName);
    throw ModelPoolError::loadFailed(modelName, "no local language-model runtime is in this build");
  }
};

}  // namespace

std::shared_ptr<ChatModelPool> makeNoRuntimeModelPool() { return std::make_shared<NoRuntimeModelPool>(); }

}  // namespace mirel::llm
