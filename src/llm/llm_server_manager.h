#pragma once
// The embedded OpenAI-compatible server as the application and the
// language-model service use it. The server implements it; the stand-in
// below serves builds and tests without one.
#include <memory>

namespace mirel::llm {

class LLMServerManager {
 public:
  virtual ~LLMServerManager() = default;
  // Blocking; throws when the server cannot start.
  virtual void start() = 0;
  virtual int port() const = 0;
  // Blocking; never throws.
  virtual void preloadSelectedModel() = 0;
  // Blocking; never throws.
  virtual void stop() = 0;
};

// Start fails ("not available"); stop and preload only log.
std::shared_ptr<LLMServerManager> makeUnavailableLLMServerManager();

}  // namespace mirel::llm
