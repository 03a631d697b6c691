#pragma once
// The embedded OpenAI-compatible server as the application, the
// language-model service and the settings' AI tab use it. The server
// implements it; the stand-in below serves builds and tests without one.
#include <memory>
#include <string>
#include <vector>

#include "base/signal.h"
#include "llm/model_config.h"
#include "llm/model_load_state.h"

namespace mirel::llm {

class LLMServerManager {
 public:
  virtual ~LLMServerManager() = default;
  // Blocking; throws when the server cannot start.
  virtual void start() = 0;
  virtual int port() const = 0;
  // Whether this process's server runs (and so holds port()).
  virtual bool isRunning() const = 0;
  // Blocking; never throws.
  virtual void preloadSelectedModel() = 0;
  // Blocking; never throws.
  virtual void stop() = 0;

  // The description of the last failed start or model load; empty when none.
  virtual std::string error() const { return {}; }
  // The load state of the selected chat model.
  virtual ModelLoadState modelState() const { return {}; }
  virtual std::string selectedModel() const { return {}; }
  // Makes `id` the selected model (stored in the settings) and loads it.
  // Blocking: call it off the main thread. Never throws.
  virtual void selectModel(const std::string& id) {}
  // The built-in chat models, ordered by id.
  virtual std::vector<ModelConfig> models() const { return {}; }
  // Fires on the main thread after each change of isRunning(), error() or
  // modelState().
  base::Signal<>& changed() { return changed_; }

 protected:
  base::Signal<> changed_;
};

// Start fails ("not available"); stop and preload only log; no models, idle,
// and `changed` never fires.
std::shared_ptr<LLMServerManager> makeUnavailableLLMServerManager();

}  // namespace mirel::llm
