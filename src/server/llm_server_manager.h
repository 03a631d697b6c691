#pragma once
// The one object that starts and stops the embedded server and owns the
// chat model the built-in provider uses: the selected model follows the
// setting llmModel, is preloaded into the pool, and its load state is kept
// for the views. State is read from any thread; `changed` and the
// llmServerDidStart / llmServerDidStop notifications come on the main
// queue. The blocking calls run on a pool thread (or the main thread for a
// start, which only binds).
//
//   auto manager = std::make_shared<LLMServerManagerImpl>(deps);   // registers the state callback
//   manager->start();               // throws ServerError; a start during a bind shares its outcome
//   manager->preloadSelectedModel();
//   manager->stop();                // waits for a bind in progress; the port is free afterwards
//
// When the listening channel fails by itself the server shuts down; the
// manager hears of it, clears isRunning and posts llmServerDidStop, and the
// next start() binds again.
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/main_queue.h"
#include "base/settings_store.h"
#include "llm/llm_server_manager.h"
#include "llm/model_pool.h"

namespace mirel::server {

class ServerManager;

class LLMServerManagerImpl final : public llm::LLMServerManager,
                                   public std::enable_shared_from_this<LLMServerManagerImpl> {
 public:
  struct Dependencies {
    std::shared_ptr<llm::ModelPool> pool;
    base::SettingsStore* settings = nullptr;
    base::MainQueue* queue = nullptr;
    std::string host = "127.0.0.1";
    int port = 0;  // common::llmServerPort() in the application
    // Whether notifications go to the process-wide event bus (tests may
    // observe it; default on).
    bool postNotifications = true;
  };

  // Call attach() once the object is owned by a shared_ptr (create() does).
  explicit LLMServerManagerImpl(Dependencies deps);
  static std::shared_ptr<LLMServerManagerImpl> create(Dependencies deps);
  ~LLMServerManagerImpl() override;

  void start() override;
  int port() const override { return deps_.port; }
  bool isRunning() const override;
  void preloadSelectedModel() override;
  void stop() override;
  std::optional<std::string> error() const override;
  llm::ModelLoadState modelState() const override;
  std::string selectedModel() const override;
  void selectModel(const std::string& id) override;
  void adoptModel(const std::string& id) override;
  std::map<std::string, llm::ModelConfig> models() const override;

  // Sets modelState from the pool's cache.
  void syncModelState();
  bool isModelLoaded(const std::string& id) const;
  std::string baseURL() const;
  // The port the running server bound (port 0 in tests), 0 when stopped.
  int boundPort() const;

 private:
  void attach();
  void registerCallback(const std::string& id);
  // Switches the selection to `id` under lifecycle_; false when already selected.
  bool adoptLocked(const std::string& id);
  void setModelState(llm::ModelLoadState state);
  void notifyChanged();
  void post(std::string_view notification);
  void serverClosedByItself(const ServerManager* which);

  Dependencies deps_;
  mutable std::mutex mutex_;
  std::condition_variable bindDone_;
  bool binding_ = false;
  std::exception_ptr bindError_;  // outcome of the last bind, for a start that shared it
  bool running_ = false;
  std::string error_;
  llm::ModelLoadState modelState_;
  std::string selected_;
  std::unique_ptr<ServerManager> server_;
  std::mutex lifecycle_;  // one stop or select at a time
};

}  // namespace mirel::server
