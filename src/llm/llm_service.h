#pragma once
// The application's client of an OpenAI-compatible chat endpoint: the
// embedded server on 127.0.0.1 or the server the user names. It checks that
// the endpoint answers (starting the embedded server when allowed), sends one
// non-streaming chat completion per request, and turns transcripts into a
// title, summary, tags and per-speaker sentiment. Provider, endpoint and model
// are read from the settings at every use.
//
// Every operation blocks: call them from TaskPool tasks, never on the main
// thread (starting the server is posted to the main queue and waited for).
// A stop request ends a transfer or the wait for the server.
//
//   if (service.checkAvailability(stop)) {
//     CombinedResult r = service.generateAll(session.fullTranscript(), std::nullopt, refinement, stop);
//   }
//
// "[LLM]" progress lines go to standard output; credentials in a URL never do.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "base/logging.h"
#include "common/constants.h"
#include "llm/combined_result.h"
#include "llm/llm_state_observer.h"

#include "llm/chat_model_speed.h"

namespace mirel::base {
class MainQueue;
class SettingsStore;
}  // namespace mirel::base

namespace mirel::llm {

class LLMServerManager;

class LLMService {
 public:
  struct Dependencies {
    base::SettingsStore* settings = nullptr;
    // The embedded server; none: the built-in provider is never available.
    std::shared_ptr<LLMServerManager> server;
    // Runs the server's start and times the wait after it.
    base::MainQueue* mainQueue = nullptr;
    // This machine's measured speed, for refusing at once a built-in model's
    // request whose prompt alone would outlast its time-out; empty or
    // nothing: every request is sent.
    std::function<std::optional<MachineSpeed>()> machineSpeed;
  };

  explicit LLMService(Dependencies dependencies);

  // Whether an endpoint answers now; starts the embedded server when the
  // built-in provider is down and llmEnabled is on. Never throws.
  bool checkAvailability(std::stop_token stop = {});
  // One probe of GET <endpoint>/v1/models. Never throws.
  bool checkServerHealth(std::stop_token stop = {});
  // Why the last availability check failed, for the user; empty after a
  // check that succeeded.
  std::string unavailableReason() const;

  // The first choice's content, unchanged. Throws LLMError, TransportError,
  // or the JSON reader's error for a 200 answer that is not JSON.
  std::string chatCompletion(const std::string& model, const std::string& systemPrompt,
                             const std::string& userPrompt, int maxTokens, double timeoutSeconds,
                             std::stop_token stop = {});

  // One completion each; a failure is printed, reported and rethrown.
  std::string generateTitle(const std::string& transcript, std::stop_token stop = {});
  std::string generateSummary(const std::string& transcript,
                              std::optional<common::Constants::SummaryDetailLevel> level = std::nullopt,
                              const std::optional<std::string>& refinement = std::nullopt, std::stop_token stop = {});
  std::set<std::string> generateTags(const std::string& transcript, std::stop_token stop = {});
  std::map<std::string, std::string> generateSentiment(const std::string& transcript, std::stop_token stop = {});
  CombinedResult generateAll(const std::string& transcript,
                             std::optional<common::Constants::SummaryDetailLevel> level = std::nullopt,
                             const std::optional<std::string>& refinement = std::nullopt, std::stop_token stop = {});

  std::string endpoint() const;
  std::string currentModel() const;
  bool isExternalProvider() const;

  LLMStateObserver& stateObserver() { return stateObserver_; }

 private:
  bool startEmbeddedServer(std::stop_token stop);
  bool waitBeforeSecondProbe(std::stop_token stop);
  // Whether this process's server runs on the port of the built-in endpoint.
  bool holdsBuiltInPort() const;
  void finishAvailability(bool available, std::string reason = {});

  base::Logger logger_{"LLMService"};
  Dependencies deps_;
  LLMStateObserver stateObserver_;
  mutable std::mutex reasonMutex_;
  std::string unavailableReason_;
};

}  // namespace mirel::llm
