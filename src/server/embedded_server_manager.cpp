/*
 * Adapts a ServerManager to the interface the application uses, adding a stored start error and
 * change notices. A start or stop acts on the server in the calling thread first, then posts the
 * notice, so observers query the state afterwards and may find it changed again.
 */
#include "server/embedded_server_manager.h"

#include <mutex>
#include <optional>

#include "base/logging.h"
#include "base/main_queue.h"
#include "server/server_manager.h"

namespace mirel::server {

namespace {

class EmbeddedServerManager final : public llm::LLMServerManager,
                                    public std::enable_shared_from_this<EmbeddedServerManager> {
 public:
  EmbeddedServerManager(std::shared_ptr<llm::ChatModelPool> pool, std::string host, int port)
      : server_(std::move(host), port, std::move(pool)) {}

  // A call while the server runs returns early, leaving the stored error alone and posting no
  // notice. A failed start reaches both sides: observers through error(), the caller through the
  // rethrown exception.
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
      tell();
      throw;
    }
    tell();
  }
  std::optional<std::string> error() const override {
    std::lock_guard lock(mutex_);
    return error_;
  }
  int port() const override { return server_.port(); }
  bool isRunning() const override { return server_.isRunning(); }
  // The pool loads nothing ahead in this build: there is no local runtime.
  void preloadSelectedModel() override { log_.info("No local language-model runtime to preload a model into"); }
  // Keeps the last start error and posts a notice even if nothing was running.
  void stop() override {
    server_.stop();
    tell();
  }

 private:
  // Observers hear of a start or stop on the main thread, if there is one.
  void tell() {
    auto queue = base::MainQueue::sharedPointer();
    if (!queue) return;
    // The weak pointer keeps a queued notice from prolonging the manager's life; it needs
    // shared_ptr ownership, which the factory below provides.
    queue->post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->changed.emit();
    });
  }

  void setError(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }

  ServerManager server_;
  // Guards error_ alone; error() copies it out under the lock.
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
