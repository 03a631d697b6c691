#pragma once
// The embedded OpenAI-compatible server as the application and the
// language-model service use it. The server implements it; the stand-in
// below serves builds and tests without one.
#include <map>
#include <memory>
#include <optional>
#include <string>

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

  // What the settings window observes and calls. A manager without a local
  // runtime keeps these answers: no error, idle, no models.
  // The last start or model failure.
  virtual std::optional<std::string> error() const { return std::nullopt; }
  // The selected chat model's load state.
  virtual ModelLoadState modelState() const { return {}; }
  // The chat model the server serves (the llmModel setting); empty when none.
  virtual std::string selectedModel() const { return {}; }
  // Makes `id` the selected model (writing llmModel) and loads it. Blocking;
  // call it on the task pool. Never throws: failures land in modelState().
  virtual void selectModel(const std::string& id) { (void)id; }
  // Makes `id` the selected model (writing llmModel) without loading it: a
  // choice made at launch, before the server starts and preloads it.
  virtual void adoptModel(const std::string& id) { (void)id; }
  // The chat models it can serve, keyed by id (the pool's supportedModels()).
  virtual std::map<std::string, ModelConfig> models() const { return {}; }

  // Fired on the main thread after isRunning(), error() or modelState() changed.
  base::Signal<> changed;
};

// Start fails ("not available") and leaves that text as error(); stop and
// preload only log; no models; changed never fires.
std::shared_ptr<LLMServerManager> makeUnavailableLLMServerManager();

}  // namespace mirel::llm
