#include "server/embedded_server_manager.h"

#include <mutex>
#include <optional>

#include "base/logging.h"
#include "server/server_manager.h"

namespace mirel::server {

namespace {

class EmbeddedServerManager final : public llm::LLMServerManager {
 public:
  EmbeddedServerManager(std::shared_ptr<llm::ChatModelPool> pool, std::string host, int port)
      : server_(std::move(host), port, std::move(pool)) {}

  void start() override {
    if (server_.isRunning()) {
      log_.info("Server already running");
      return;
    }
    setError(std::nullopt);
    try {
      server_.startInBackground();
    } catch (const std::exception& e) {
      setError(e.what());
      log_.error("Failed to start LLM server: %s", e.what());
      throw;
    }
  }
  std::optional<std::string> error() const override {
    std::lock_guard lock(mutex_);
    return error_;
  }
  int port() const override { return server_.port(); }
  bool isRunning() const override { return server_.isRunning(); }
  // The pool loads nothing ahead in this build: there is no local runtime.
  void preloadSelectedModel() override { log_.info("No local language-model runtime to preload a model into"); }
  void stop() override { server_.stop(); }

 private:
  void setError(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }

  ServerManager server_;
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
  base::Logger log_{"LLMServerManager"};
};

}  // namespace

std::shared_ptr<llm::LLMServerManager> makeEmbeddedServerManager(std::shared_ptr<llm::ChatModelPool> pool,
                                                                 std::string host, int port) {
  return std::make_shared<EmbeddedServerManager>(std::move(pool), std::move(host), port);
}

}  // namespace mirel::server
