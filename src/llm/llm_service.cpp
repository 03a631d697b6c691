/*
 * Connects transcripts to an OpenAI-compatible chat endpoint, with one path for availability and
 * one for generation. The availability path probes the endpoint and, for the built-in provider,
 * posts a server start to the main queue, pauses and probes again; each outcome is published
 * through finishAvailability. The generation path builds a request from the settings, sends it
 * with chatCompletion and passes the raw answer to a cleaner or parser. Generation does not run
 * the availability check, so callers do that first. Both paths report to stateObserver_, and pool
 * threads wait for main-queue work through a Rendezvous.
 */
#include "llm/llm_service.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <optional>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/main_queue.h"
#include "base/settings_store.h"
#include "base/task_pool.h"
#include "common/llm_server_port.h"
#include "common/settings_keys.h"
#include "llm/answer_cleaner.h"
#include "llm/generation_request.h"
#include "llm/http_client.h"
#include "llm/llm_error.h"
#include "llm/llm_server_manager.h"
#include "llm/structured_answer.h"
#include "text/unicode_text.h"
#include "text/utf8.h"

namespace mirel::llm {

namespace {

using Json = nlohmann::ordered_json;
using common::Constants::SummaryDetailLevel;
using Clock = std::chrono::steady_clock;

// Applies to each probe, and checkAvailability can make two, so a silent server can cost twice
// this plus the start and the pause.
constexpr std::chrono::milliseconds kProbeTimeout{5000};
// checkAvailability spells this value out in its "Waiting 500ms" line, so change the two together.
constexpr std::chrono::milliseconds kStartWait{500};

// Nothing here strips credentials: callers pass URLs through redactedUrl first.
void print(const std::string& line) { base::consoleLine("[LLM] " + line); }

// 60 prints as "60.0", 0.5 as "0.5".
std::string secondsText(double seconds) {
  char buffer[64];
  // The round trip through long long tells whole numbers from fractions, and needs a value within
  // that type's range. %g alone would print 60 without its ".0"; for fractions it keeps six
  // significant digits, so 12.3456789 becomes "12.3457".
  if (seconds == static_cast<double>(static_cast<long long>(seconds))) {
    std::snprintf(buffer, sizeof buffer, "%.1f", seconds);
  } else {
    std::snprintf(buffer, sizeof buffer, "%g", seconds);
  }
  return buffer;
}

// One main-queue job or timer that a pool thread waits for.
struct Rendezvous {
  std::mutex mutex;
  // The _any variant is needed because std::condition_variable has no wait that takes a
  // stop_token.
  std::condition_variable_any changed;
  // Guarded by mutex and never reset, so a finish that comes before the wait is not lost.
  bool done = false;
  std::optional<std::string> failure;  // the job's error description

  // Sets the flag and the error under one lock, so a waiter that sees done also sees failure. The
  // notification follows the unlock, so the woken thread need not block on the mutex again.
  void finish(std::optional<std::string> error = std::nullopt) {
    {
      std::lock_guard guard(mutex);
      done = true;
      failure = std::move(error);
    }
    changed.notify_all();
  }
  // False when `stop` came first.
  bool wait(std::stop_token stop) {
    // The predicate is tested before sleeping and once more on a stop, so a job that has already
    // finished gives true even when a stop was requested too.
    std::unique_lock lock(mutex);
    return changed.wait(lock, stop, [this] { return done; });
  }
};

std::string startLine(const GenerationRequest& request) {
  std::string line;
  switch (request.operation) {
    case GenerationOperation::title: line = "Generating title using model: "; break;
    case GenerationOperation::summary: line = "Generating summary using model: "; break;
    case GenerationOperation::tags: line = "Generating tags using model: "; break;
    case GenerationOperation::sentiment: line = "Generating sentiment using model: "; break;
    case GenerationOperation::combined: line = "Generating all (title+summary+tags+sentiment) using model: "; break;
  }
  line += request.model;
  if (request.level) line += ", detail level: " + std::string(common::Constants::rawValue(*request.level));
  return line;
}

std::string failurePrefix(GenerationOperation operation) {
  switch (operation) {
    case GenerationOperation::title: return "Title generation failed: ";
    case GenerationOperation::summary: return "Summary generation failed: ";
    case GenerationOperation::tags: return "Tag generation failed: ";
    case GenerationOperation::sentiment: return "Sentiment generation failed: ";
    case GenerationOperation::combined: return "Combined generation failed: ";
  }
  // Reached only by a value that is none of the enumerators; without it the function would run off
  // its end, which is undefined.
  return {};
}

}  // namespace

// Only the raw settings pointer is kept and it is read on later calls, so the store must outlive
// the service.
LLMService::LLMService(Dependencies dependencies) : deps_(std::move(dependencies)) {
  if (!deps_.settings) throw std::invalid_argument("LLMService needs a settings store");
  // Replacing a null server here lets the other methods use deps_.server without a null check.
  if (!deps_.server) deps_.server = makeUnavailableLLMServerManager();
  // endpoint() dereferences the settings, so this line has to stay below the null check.
  logger_.info("LLMService initialized, provider: %s, endpoint: %s",
               deps_.settings->string(common::keys::llmProvider).value_or("builtin"), redactedUrl(endpoint()));
}

// Two calls can differ if the settings change in between, which is why chatCompletion keeps one
// result for both its URL and its error.
std::string LLMService::endpoint() const { return llm::endpoint(*deps_.settings, common::llmServerPort()); }
std::string LLMService::currentModel() const { return llm::currentModel(*deps_.settings); }
bool LLMService::isExternalProvider() const { return llm::isExternalProvider(*deps_.settings); }

// Both halves are needed: an embedded server running on a different port does not own whatever
// answers at the built-in endpoint.
bool LLMService::holdsBuiltInPort() const {
  return deps_.server->isRunning() && deps_.server->port() == common::llmServerPort();
}

bool LLMService::checkServerHealth(std::stop_token stop) {
  // Read once, so the proxy choice and the port check below judge the same provider.
  const bool external = isExternalProvider();
  const std::string url = endpoint() + "/v1/models";
  if (!isUsableHttpUrl(url)) {
    print("Health check failed: invalid URL '" + redactedUrl(url) + "'");
    return false;
  }
  HttpRequest request;
  request.url = url;
  request.timeout = kProbeTimeout;
  // The built-in endpoint is on this machine's loopback address, which a proxy would resolve to
  // itself; an external server may be reachable only through one.
  request.bypassProxy = !external;
  // Only the status decides the result, so the model list is not read.
  request.readBody = false;
  HttpResponse response;
  try {
    response = sendHttpRequest(request, std::move(stop));
  } catch (const TransportError& e) {
    print("Server not available at " + redactedUrl(url) + ": " + e.what());
    return false;
  }
  print("Server responded with status code: " + std::to_string(response.status));
  // Anything but 200 counts as down, so an external server that answers 401 or 503 is reported as
  // not available even though it was reached.
  if (response.status != 200) return false;
  // On the built-in port only our own server is trusted with a transcript:
  // another process answering there is not the embedded server.
  if (!external && !holdsBuiltInPort()) {
    print("Port " + std::to_string(common::llmServerPort()) +
          " is answered by a process other than the embedded server");
    return false;
  }
  return true;
}

std::string LLMService::unavailableReason() const {
  // The string is copied under the lock because a check on another thread may be replacing it.
  std::lock_guard lock(reasonMutex_);
  return unavailableReason_;
}

// Stores the reason, then the flag, then reports, so a callback already sees both new values. The
// lock is released before the report; otherwise a callback that asks for unavailableReason() would
// deadlock.
void LLMService::finishAvailability(bool available, std::string reason) {
  {
    std::lock_guard lock(reasonMutex_);
    // A reason given together with success is dropped, which lets checkAvailability pass its text
    // without testing the result first.
    unavailableReason_ = available ? std::string() : std::move(reason);
  }
  print(available ? "LLM server is available and running" : "LLM server is not available");
  stateObserver_.setAvailable(available);
  stateObserver_.report({available ? LLMState::Kind::available : LLMState::Kind::unavailable, {}});
}

bool LLMService::checkAvailability(std::stop_token stop) {
  const bool external = isExternalProvider();
  print(std::string("Checking LLM server availability (provider: ") + (external ? "external" : "builtin") + ") at " +
        redactedUrl(endpoint()));
  // The probe comes before the llmEnabled test, so an embedded server that is already running
  // counts as available even with that setting off. The token is copied, not moved, because later
  // steps need it.
  if (checkServerHealth(stop)) {
    finishAvailability(true);
    return true;
  }
  // A server the user named is not ours to start, so its failed probe is final.
  if (external) {
    finishAvailability(false, "The language-model server at " + redactedUrl(endpoint()) +
                                  " is not reachable. Check the server and its URL in Settings \u2192 AI.");
    return false;
  }
  if (!deps_.settings->boolean(common::keys::llmEnabled)) {
    finishAvailability(false, "AI features are turned off in Settings \u2192 AI.");
    return false;
  }
  print("Server not running, attempting to start embedded server...");
  print("Calling LLMServerManager.shared.start()...");
  // This step and the pause below publish their own failures; calling finishAvailability here as
  // well would report the same failure twice.
  if (!startEmbeddedServer(stop)) return false;
  print("LLMServerManager.shared.start() completed");
  print("Waiting 500ms for server to be ready...");
  if (!waitBeforeSecondProbe(stop)) return false;
  print("Checking server health again...");
  // A start that returned without an error does not prove that the server answers, so the result
  // rests on this second probe.
  const bool healthy = checkServerHealth(stop);
  print(std::string("Server health check result: ") + (healthy ? "true" : "false"));
  finishAvailability(healthy, "The built-in language-model server started but does not answer.");
  return healthy;
}

bool LLMService::startEmbeddedServer(std::stop_token stop) {
  // Returns false in every case, so "return failed(...)" publishes the failure and ends the method
  // in one statement.
  auto failed = [&](const std::string& description) {
    print("Failed to start embedded server: " + description);
    finishAvailability(false, "The built-in language-model server could not start: " + description);
    return false;
  };
  base::MainQueue* queue = deps_.mainQueue;
  if (!queue) {
    auto shared = base::MainQueue::sharedPointer();
    if (!shared) return failed("No main queue to start the server on");
    queue = shared.get();
  }
  if (queue->isMainThread()) {
    // Waiting here for a job of the main queue would never end.
    logger_.error("checkAvailability was called on the main thread; the server is not started from there");
    return failed("The availability check ran on the main thread");
  }
  // Shared with the posted job, because a stop can end this method while the job is still queued.
  // The job captures no reference to this stack frame or to the service.
  auto rendezvous = std::make_shared<Rendezvous>();
  queue->post([rendezvous, server = deps_.server] {
    // Every exception has to end in finish: one that escaped would reach the main queue instead,
    // and the waiting thread would sleep until a stop.
    try {
      server->start();
      rendezvous->finish();
    } catch (const std::exception& e) {
      rendezvous->finish(e.what());
    } catch (...) {
      rendezvous->finish("Unknown error");
    }
  });
  // A stop ends only the wait. The posted job stays in the queue and may still start the server
  // afterwards.
  if (!rendezvous->wait(stop)) return failed(base::TaskCancelled().what());
  // Read without the mutex: the job calls finish once, so nothing writes failure after wait has
  // returned true.
  if (rendezvous->failure) return failed(*rendezvous->failure);
  return true;
}

bool LLMService::waitBeforeSecondProbe(std::stop_token stop) {
  base::MainQueue* queue = deps_.mainQueue ? deps_.mainQueue : &base::MainQueue::shared();
  auto rendezvous = std::make_shared<Rendezvous>();
  // A timer with a rendezvous, rather than a sleep, lets a stop request cut the pause short.
  const auto timer = queue->scheduleTimer(kStartWait, false, [rendezvous] { rendezvous->finish(); });
  if (rendezvous->wait(stop)) return true;
  // If the callback is already running, it still holds its own share of the rendezvous, so leaving
  // here does not pull the object from under it.
  queue->cancelTimer(timer);
  print(std::string("Failed to start embedded server: ") + base::TaskCancelled().what());
  finishAvailability(false);
  return false;
}

// Refuses what it can before any transfer: an empty model, a prompt too slow for this machine, an
// unusable URL, a built-in port that is not ours. It does not touch the state observer; generate
// does that around the call.
std::string LLMService::chatCompletion(const std::string& model, const std::string& systemPrompt,
                                       const std::string& userPrompt, int maxTokens, double timeoutSeconds,
                                       std::stop_token stop) {
  if (model.empty()) {
    print("ERROR: No model selected");
    throw LLMError::noModelSelected();
  }
  const bool external = isExternalProvider();
  if (!external && deps_.machineSpeed) {
    // Null for a model without a known shape; the speed is then not asked for and the request goes
    // out without an estimate.
    const ChatModelShape* shape = builtInChatModelShape(model);
    const std::optional<MachineSpeed> speed = shape ? deps_.machineSpeed() : std::nullopt;
    if (speed) {
      const double seconds = promptSeconds(*shape, estimatedTokens(systemPrompt.size() + userPrompt.size()), *speed);
      // Counts the reading of the prompt alone, not the writing of the answer. An estimate of 90
      // seconds against a limit of 60 is refused at once; one of exactly 60 is sent.
      if (seconds > timeoutSeconds) {
        const LLMError error = LLMError::tooSlow(shape->displayName, seconds, timeoutSeconds);
        print(std::string("ERROR: ") + error.what());
        throw error;
      }
    }
  }
  const std::string base = endpoint();
  const std::string url = base + "/v1/chat/completions";
  if (!isUsableHttpUrl(url)) {
    print("ERROR: Invalid URL '" + redactedUrl(url) + "'");
    throw LLMError::invalidURL(redactedUrl(base));
  }
  // Tested here as well as in the health check, because this method can be called without one and
  // the server may have stopped since.
  if (!external && !holdsBuiltInPort()) {
    // Whatever listens on the built-in port is not ours: no transcript goes there.
    print("ERROR: The embedded server is not running");
    throw LLMError::unavailable();
  }
  print("Sending POST request to " + redactedUrl(url) + " (model: " + model + ")");

  Json body;
  body["model"] = model;
  body["messages"] = Json::array({Json{{"role", "system"}, {"content", systemPrompt}},
                                  Json{{"role", "user"}, {"content", userPrompt}}});
  body["temperature"] = 0.7;
  body["max_tokens"] = maxTokens;
  // The parsing below expects the whole answer as a single JSON document, not a series of events.
  body["stream"] = false;
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  // By default dump throws on invalid UTF-8; the replace handler writes U+FFFD instead, so one bad
  // byte in a transcript does not fail the request.
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Anything below a millisecond is cut off: 0.5 gives 500 and 0.0004 gives 0.
  request.timeout = std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000.0));
  request.bypassProxy = !external;
  print("Request body size: " + std::to_string(request.body.size()) + " bytes, timeout: " +
        secondsText(timeoutSeconds) + "s, max_tokens: " + std::to_string(maxTokens));

  const auto started = Clock::now();
  HttpResponse response;
  try {
    response = sendHttpRequest(request, std::move(stop));
  } catch (const TransportError& e) {
    // Only a time-out is turned into an LLMError, which can name the model and the limit; other
    // transport errors reach the caller unchanged.
    if (e.kind() != TransportError::Kind::timedOut) throw;
    print(std::string("ERROR: ") + e.what());
    const ChatModelShape* shape = external ? nullptr : builtInChatModelShape(model);
    throw LLMError::timedOut(shape ? shape->displayName : model, timeoutSeconds, external);
  }
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.2f", std::chrono::duration<double>(Clock::now() - started).count());
  print(std::string("Response received in ") + elapsed + "s, data size: " + std::to_string(response.body.size()) +
        " bytes");
  if (response.status <= 0) {
    print("ERROR: Invalid response type received");
    throw LLMError::invalidResponse();
  }
  // Tested before parsing and for every status, since a body over the limit cannot be relied on to
  // be complete JSON.
  if (response.bodyTooLarge) {
    print("ERROR: Response larger than " + std::to_string(request.maxBodyBytes) + " bytes");
    throw LLMError::invalidResponse();
  }
  print("HTTP status code: " + std::to_string(response.status));

  // The JSON parser rejects invalid UTF-8, so the body is passed through sanitizeUtf8 first.
  const std::string text = text::sanitizeUtf8(response.body);
  if (response.status == 200) {
    const Json answer = Json::parse(text);  // not JSON: the reader's own error
    // Points into answer rather than copying, so answer must stay alive and unchanged until the
    // text is taken out below.
    const Json* content = nullptr;
    if (answer.is_object()) {
      const auto choices = answer.find("choices");
      // front() on an empty array is undefined, so emptiness is tested before it.
      if (choices != answer.end() && choices->is_array() && !choices->empty() && choices->front().is_object()) {
        const auto message = choices->front().find("message");
        if (message != choices->front().end() && message->is_object()) {
          // A null content, as in a reply that holds only tool calls, is not a string and so ends
          // in parseError.
          const auto found = message->find("content");
          if (found != message->end() && found->is_string()) content = &*found;
        }
      }
    }
    if (!content) {
      print("ERROR: Failed to parse response JSON");
      throw LLMError::parseError();
    }
    // An answer cut at max_tokens is half an answer: nothing of it is used.
    const auto reason = answer["choices"].front().find("finish_reason");
    if (reason != answer["choices"].front().end() && reason->is_string() && *reason == "length") {
      print("ERROR: Answer cut at max_tokens=" + std::to_string(maxTokens));
      const ChatModelShape* shape = external ? nullptr : builtInChatModelShape(model);
      throw LLMError::incomplete(shape ? shape->displayName : model, maxTokens);
    }
    std::string result = content->get<std::string>();
    print("Successfully parsed response, content length: " + std::to_string(text::graphemeCount(result)) +
          " characters");
    return result;
  }
  // Parses without exceptions, because an error body may be empty or HTML. The result is then not
  // an object, and the status alone is reported.
  const Json answer = Json::parse(text, nullptr, false);
  if (answer.is_object()) {
    const auto error = answer.find("error");
    // {"error":{"message":"x"}} becomes an API error saying "x", while {"error":"x"} falls through
    // to the plain HTTP error.
    if (error != answer.end() && error->is_object()) {
      const auto message = error->find("message");
      if (message != error->end() && message->is_string()) {
        std::string said = message->get<std::string>();
        print("API error: " + said);
        const auto type = error->find("type");
        if (!external && type != error->end() && type->is_string() && *type == "model_load_error") {
          // The embedded server's reason names what failed; the user still
          // needs to know what to do about it.
          said += " The built-in model downloads from the model hub on first use: connect to the internet and "
                  "try again, or choose a downloaded model in Settings \u2192 AI.";
        }
        throw LLMError::apiError(said);
      }
    }
  }
  // Takes every status but 200 that came without a usable message, including other success codes
  // such as 204.
  print("HTTP error: " + std::to_string(response.status));
  throw LLMError::httpError(response.status);
}

namespace {

// Shared course of the five operations: report generating, send, report the outcome, convert. The
// handler's return type becomes the function's own, so one template yields a string, a set, a map
// or a CombinedResult.
template <class Handler>
auto generate(LLMService& service, LLMStateObserver& observer, const GenerationRequest& request,
              std::stop_token stop, Handler handler) -> decltype(handler(std::string())) {
  print(startLine(request));
  print("Transcript has " + std::to_string(request.transcriptWords) + " words, using first " +
        std::to_string(request.wordsUsed) + " for " + std::string(operationNoun(request.operation)) + " generation");
  observer.report({LLMState::Kind::generating, {}});
  if (request.operation == GenerationOperation::sentiment) {
    print("Sending sentiment generation request...");
  } else {
    print("Sending " + std::string(operationNoun(request.operation)) + " generation request to LLM server at " +
          redactedUrl(service.endpoint()) + "...");
  }
  print("Using max_tokens=" + std::to_string(request.maxTokens) + " for model '" + request.model + "'" +
        (request.operation == GenerationOperation::summary ? " (summary)" : ""));
  std::string answer;
  try {
    answer = service.chatCompletion(request.model, request.systemPrompt, request.userPrompt, request.maxTokens,
                                    request.timeoutSeconds, std::move(stop));
  } catch (const std::exception& e) {
    print(failurePrefix(request.operation) + e.what());
    // Goes to the callback only; the observer's isAvailable flag keeps the value of the last
    // availability check. The bare throw below preserves the exception's type for the caller.
    observer.report({LLMState::Kind::error, e.what()});
    throw;
  }
  // Reported before the handler runs: the server did answer, whatever the handler then makes of
  // the text.
  observer.report({LLMState::Kind::available, {}});
  return handler(answer);
}

}  // namespace

std::string LLMService::generateTitle(const std::string& transcript, std::stop_token stop) {
  // Built outside generate, here and in the methods below, so an exception from this step reaches
  // the caller without a state report.
  const auto request = buildGenerationRequest(GenerationOperation::title, *deps_.settings, transcript);
  return generate(*this, stateObserver_, request, std::move(stop), [](const std::string& a) { return cleanTitle(a); });
}

std::string LLMService::generateSummary(const std::string& transcript, std::optional<SummaryDetailLevel> level,
                                        const std::optional<std::string>& refinement, std::stop_token stop) {
  const auto request =
      buildGenerationRequest(GenerationOperation::summary, *deps_.settings, transcript, level, refinement);
  return generate(*this, stateObserver_, request, std::move(stop),
                  [](const std::string& a) { return cleanSummary(a); });
}

std::set<std::string> LLMService::generateTags(const std::string& transcript, std::stop_token stop) {
  const auto request = buildGenerationRequest(GenerationOperation::tags, *deps_.settings, transcript);
  // The set holds each cleaned tag once and in sorted order, not in the order the model gave.
  return generate(*this, stateObserver_, request, std::move(stop), [](const std::string& a) { return cleanTags(a); });
}

std::map<std::string, std::string> LLMService::generateSentiment(const std::string& transcript, std::stop_token stop) {
  const auto request = buildGenerationRequest(GenerationOperation::sentiment, *deps_.settings, transcript);
  return generate(*this, stateObserver_, request, std::move(stop),
                  [](const std::string& a) { return parseSentiment(a); });
}

// One completion supplies all four results, so the transcript is sent once instead of four times,
// but a failed or cut answer loses them all together.
CombinedResult LLMService::generateAll(const std::string& transcript, std::optional<SummaryDetailLevel> level,
                                       const std::optional<std::string>& refinement, std::stop_token stop) {
  const auto request =
      buildGenerationRequest(GenerationOperation::combined, *deps_.settings, transcript, level, refinement);
  return generate(*this, stateObserver_, request, std::move(stop),
                  [](const std::string& a) { return parseCombinedResponse(a); });
}

}  // namespace mirel::llm
