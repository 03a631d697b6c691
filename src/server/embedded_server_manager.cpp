#include "server/embedded_server_manager.h"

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
    try {
      server_.startInBackground();
    } catch (const std::exception& e) {
      log_.error("Failed to start LLM server: %s", e.what());
      throw;
    }
  }
  int port() const override { return server_.port(); }
  // The pool loads nothing ahead in this build: there is no local runtime.
  void preloadSelectedModel() override { log_.info("No local language-model runtime to preload a model into"); }
  void stop() override { server_.stop(); }

 private:
  ServerManager server_;
  base::Logger log_{"LLMServerManager"};
};

}  // namespace

std::shared_ptr<llm::LLMServerManager> makeEmbeddedServerManager(std::shared_ptr<llm::ChatModelPool> pool,
                                                                 std::string host, int port) {
  return std::make_shared<EmbeddedServerManager>(std::move(pool), std::move(host), port);
}

}  // namespace mirel::server
