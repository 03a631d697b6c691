/*
 * Stands in for the embedded server where there is none: starting fails with a fixed text, and the
 * other calls log or give constant answers. The stored error is the only state that changes.
 */
#include "llm/llm_server_manager.h"

#include <mutex>
#include <stdexcept>

#include "base/logging.h"
#include "common/llm_server_port.h"

namespace mirel::llm {

namespace {

class UnavailableServer final : public LLMServerManager {
 public:
  void start() override {
    const std::string message = "The embedded language-model server is not available in this build";
    {
      // The error is stored before the throw, so whoever catches it already finds error() set. The
      // inner block releases the lock first.
      std::lock_guard lock(mutex_);
      error_ = message;
    }
    throw std::runtime_error(message);
  }
  // A port is given although nothing listens on it for this process; isRunning() tells the
  // difference.
  int port() const override { return common::llmServerPort(); }
  bool isRunning() const override { return false; }
  void preloadSelectedModel() override { log_.info("No chat model to preload in this build"); }
  void stop() override { log_.info("Embedded language-model server not running"); }
  std::optional<std::string> error() const override {
    // The copy is made under the lock, so a concurrent start() can't change the text halfway.
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
  base::Logger log_{"LLMServerManager"};
};

}  // namespace

std::shared_ptr<LLMServerManager> makeUnavailableLLMServerManager() { return std::make_shared<UnavailableServer>(); }

}  // namespace mirel::llm
