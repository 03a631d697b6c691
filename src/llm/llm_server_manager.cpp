#include "llm/llm_server_manager.h"

#include <stdexcept>

#include "base/logging.h"
#include "common/llm_server_port.h"

namespace mirel::llm {

namespace {

class UnavailableServer final : public LLMServerManager {
 public:
  void start() override {
    throw std::runtime_error("The embedded language-model server is not available in this build");
  }
  int port() const override { return common::llmServerPort(); }
  void preloadSelectedModel() override { log_.info("No chat model to preload in this build"); }
  void stop() override { log_.info("Embedded language-model server not running"); }

 private:
  base::Logger log_{"LLMServerManager"};
};

}  // namespace

std::shared_ptr<LLMServerManager> makeUnavailableLLMServerManager() { return std::make_shared<UnavailableServer>(); }

}  // namespace mirel::llm
