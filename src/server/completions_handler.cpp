/*
 * Answers one chat completion request, from raw body to finished response, on the calling thread.
 * handle decodes and checks the body, fills in defaults and picks one of two paths. The streaming
 * path sends its head first and then queues an event for each piece the model produces; the other
 * waits for the whole result and sends a single JSON reply. Both run the model through the pool
 * with the channel's stop token. All checks come before the first byte is sent, so a refused
 * request can still get a 400 status.
 */
#include "server/completions_handler.h"

#include <atomic>
#include <memory>
#include <vector>

#include "base/logging.h"
#include "base/uuid.h"
#include "llm/model_pool_error.h"
#include "server/completion_records.h"
#include "server/console.h"
#include "server/json_writer.h"

namespace mirel::server {
namespace {

using nlohmann::json;

// Created on first use; the language makes that initialisation safe when several requests arrive
// at once.
const base::Logger& logger() {
  static const base::Logger log{"CompletionsHandler"};
  return log;
}

constexpr float kDefaultTemperature = 0.7f;
constexpr std::int64_t kDefaultMaxTokens = 4096;

// A request that has passed the checks, with defaults filled in, so the two paths below need not
// look at optionals.
struct Request {
  // Two digits in one number: 11 is HTTP/1.1, and anything lower gets a closing connection when
  // streaming.
  unsigned version;
  std::string id;  // "chatcmpl-" + identifier
  std::string model;
  std::vector<llm::ChatMessage> messages;
  float temperature;
  std::int64_t maxTokens;
};

// The first `count` characters (code points) of UTF-8 text.
std::string prefixCharacters(const std::string& text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < count; ++n) {
    // Steps over one lead byte, then over its continuation bytes (10xxxxxx), so the cut never
    // splits a character. With "é1" and a count of 1, i goes from 0 to 1 to 2, and both bytes of
    // "é" are returned.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// Blocks until the write is over. A failure is logged and ends here; the caller is not told.
void sendJSONResponse(ResponseChannel& channel, unsigned version, int status, const json& record) {
  consoleLine("[CompletionsHandler] sendJSONResponse called");
  std::string data;
  try {
    data = writeJSON(record);
  } catch (const std::exception& e) {
    consoleLine(std::string("[CompletionsHandler] Failed to send JSON response: ") + e.what());
    logger().error("Failed to send JSON response: %s", e.what());
    return;
  }
  consoleLine("[CompletionsHandler] Encoded JSON, size: " + std::to_string(data.size()) + " bytes");
  HttpResponse response;
  response.version = version;
  response.status = status;
  response.headers = {{"Content-Type", "application/json"},
                      {"Content-Length", std::to_string(data.size())},
                      {"Access-Control-Allow-Origin", "*"}};
  // Moved only after Content-Length has been taken from its size.
  response.body = std::move(data);
  if (auto error = channel.writeResponseAndWait(std::move(response))) {
    consoleLine("[CompletionsHandler] Failed to send JSON response: " + *error);
    logger().error("Failed to send JSON response: %s", *error);
    return;
  }
  consoleLine("[CompletionsHandler] Response sent successfully");
}

// Lines of one stream. Pieces are queued without waiting; the channel keeps
// them in order, so waiting for a later line waits for every earlier one.
class EventStream {
 public:
  explicit EventStream(ResponseChannel& channel) : channel_(channel), state_(std::make_shared<State>()) {}

  void queueLine(std::string text) {
    auto state = state_;
    // The callback holds the shared state and not `this`, because a queued write may complete
    // after the EventStream is gone.
    channel_.writeStreamBody(std::move(text), [state](const ResponseChannel::WriteError& error) {
      if (error) state->lost(*error);
    });
  }

  // An event that cannot be serialised is logged and left out; the stream goes on with the next.
  void queueEvent(const json& object) {
    std::string line;
    if (serialize(object, line)) queueLine(std::move(line));
  }

 private:
  struct State {
    std::atomic<bool> reported{false};
    // Once the client is gone every later write fails the same way; one line
    // in the log says it.
    void lost(const std::string& error) {
      // exchange returns the old value, so only the first caller sees false and logs, even when
      // two failures arrive together.
      if (!reported.exchange(true)) logger().error("Failed to write SSE line: %s", error);
    }
  };

  static bool serialize(const json& object, std::string& line) {
    try {
      // The blank line ends the event. Line breaks inside a piece are escaped within JSON strings
      // and cannot end it early.
      line = "data: " + writeJSON(object) + "\n\n";
      return true;
    } catch (const std::exception& e) {
      logger().error("Failed to serialize SSE JSON: %s", e.what());
      return false;
    }
  }

  ResponseChannel& channel_;
  std::shared_ptr<State> state_;
};

// Once the head is out the status is fixed at 200, so a later failure can be reported only as an
// event inside the stream.
void handleStreamingRequest(ResponseChannel& channel, llm::ChatModelPool& pool, const Request& request) {
  HttpResponse head;
  head.version = request.version;
  head.status = 200;
  // HTTP/1.0 cannot carry chunks: there the body ends when the connection closes.
  head.headers = {{"Content-Type", "text/event-stream"},
                  {"Cache-Control", "no-cache"},
                  {"Connection", request.version >= 11 ? "keep-alive" : "close"},
                  {"Access-Control-Allow-Origin", "*"}};
  // Waits for the head, so that no model is run for a client that cannot even receive it.
  if (auto error = channel.writeStreamHeadAndWait(std::move(head))) {
    logger().error("Failed to send SSE headers: %s", *error);
    return;
  }

  EventStream stream(channel);
  const std::stop_token stop = channel.stopToken();
  // Sends the error, then the end marker, then closes the body, so a client waiting for [DONE]
  // stops reading after a failure too.
  auto fail = [&](const std::string& description) {
    logger().error("Streaming error: %s", description);
    stream.queueEvent(streamErrorBody(description));
    stream.queueLine("data: [DONE]\n\n");
    (void)channel.writeStreamEndAndWait();
  };

  std::string finishReason;
  try {
    // The token is given to the pool as well as to the runner, so a stop request can reach both
    // the pool's own work and the generation. Only the finish reason is kept, as the text has
    // already gone out piece by piece.
    finishReason = pool.run(
        request.model,
        [&](llm::ModelRunner& runner, const llm::ModelConfig& config) {
          return runner.runChat(request.messages, request.temperature, request.maxTokens, config.customChatTemplate,
                         [&](std::string_view piece) {
                           stream.queueEvent(pieceChunk(request.id, request.model, piece, secondsSinceEpoch()));
                         },
                         stop)
              .finishReason;
        },
        stop);
  } catch (const std::exception& e) {
    // Returns without the closing chunk, so a failed answer never carries a normal finish reason.
    fail(e.what());
    return;
  }

  // The channel keeps issue order, so waiting for the end of the response
  // waits for every piece and line queued before it.
  stream.queueEvent(closingChunk(request.id, request.model, secondsSinceEpoch(), finishReason));
  stream.queueLine("data: [DONE]\n\n");
  if (auto error = channel.writeStreamEndAndWait()) fail(*error);
}

// Nothing is sent until the model has finished, so each failure can still choose its own status:
// 503 for a model that did not load, 500 otherwise.
void handleNonStreamingRequest(ResponseChannel& channel, llm::ChatModelPool& pool, const Request& request) {
  consoleLine("[CompletionsHandler] handleNonStreamingRequest for model: " + request.model);
  consoleLine("[CompletionsHandler] >>> About to call ModelPool.shared.run...");
  const std::stop_token stop = channel.stopToken();
  llm::ChatResult result;
  try {
    result = pool.run(
        request.model,
        [&](llm::ModelRunner& runner, const llm::ModelConfig& config) {
          consoleLine("[CompletionsHandler] Running chat with " + std::to_string(request.messages.size()) +
                      " messages, customTemplate=" + (config.customChatTemplate ? "true" : "false"));
          // A null piece callback: the text is taken from the result's output instead.
          return runner.runChat(request.messages, request.temperature, request.maxTokens,
                                config.customChatTemplate, nullptr, stop);
        },
        stop);
  } catch (const llm::ModelPoolError& e) {
    logger().error("Completion error: %s", e.what());
    // A model that could not be loaded is this side's failure, and may load
    // on a later try; the rest of the pool's failures are the server's too.
    if (e.kind() == llm::ModelPoolError::Kind::loadFailed) {
      sendJSONResponse(channel, request.version, 503, errorBody(e.what(), "model_load_error"));
    } else {
      sendJSONResponse(channel, request.version, 500, errorBody(e.what(), "server_error"));
    }
    return;
  } catch (const std::exception& e) {
    logger().error("Completion error: %s", e.what());
    sendJSONResponse(channel, request.version, 500, errorBody(e.what(), "server_error"));
    return;
  }

  // Has to come before the output is moved into the response below. Only the first 100 characters
  // are printed.
  consoleLine("[CompletionsHandler] Got result: " + prefixCharacters(result.output, 100) + "...");
  consoleLine("[CompletionsHandler] Building response object...");
  CompletionResponse response;
  response.id = request.id;
  response.created = secondsSinceEpoch();
  response.model = request.model;
  response.content = std::move(result.output);
  response.finishReason = result.finishReason;
  response.promptTokens = result.promptTokens;
  response.completionTokens = result.completionTokens;
  consoleLine("[CompletionsHandler] Calling sendJSONResponse...");
  sendJSONResponse(channel, request.version, 200, response.toJSON());
  consoleLine("[CompletionsHandler] sendJSONResponse returned");
}

}  // namespace

void CompletionsHandler::handle(unsigned httpVersion, const std::string& body, ResponseChannel& channel,
                                llm::ChatModelPool& pool) {
  // The same identifier goes into the log lines and, behind "chatcmpl-", into the reply's id, so a
  // reply can be matched to its log.
  const std::string identifier = base::Uuid::random().toString();
  logger().debug("Handling completion request %s", identifier);
  consoleLine("[CompletionsHandler] Handling completion request " + identifier);

  CompletionRequest decoded;
  try {
    // The log gets the exact reason, the client only a fixed sentence.
    decoded = CompletionRequest::decode(body);
  } catch (const RequestDecodeError& e) {
    logger().error("Failed to parse request: %s", base::boundedText(e.what()));
    consoleLine("[CompletionsHandler] Failed to parse request body");
    sendJSONResponse(channel, httpVersion, 400, errorBody("Invalid request body"));
    return;
  }
  consoleLine("[CompletionsHandler] Parsed request for model: " + base::boundedText(decoded.model));

  bool supported = false;
  try {
    // If the list cannot be read, `supported` stays false and the request is answered like one for
    // an unknown model.
    supported = pool.supportedModels().count(decoded.model) > 0;
  } catch (const std::exception& e) {
    logger().error("Completion error: %s", e.what());
  }
  if (!supported) {
    const std::string message = "Model '" + base::boundedText(decoded.model) + "' is not supported";
    consoleLine("[CompletionsHandler] " + message);
    sendJSONResponse(channel, httpVersion, 400, errorBody(message));
    return;
  }

  // No upper cap on max_tokens: the application itself asks for up to 131072.
  const char* invalid = nullptr;
  // Absent values pass and get their defaults later. A temperature of exactly 0 is allowed. When
  // both values are bad, only max_tokens is reported.
  if (decoded.maxTokens && *decoded.maxTokens < 1) invalid = "'max_tokens' must be at least 1";
  else if (decoded.temperature && *decoded.temperature < 0.0f) invalid = "'temperature' must not be negative";
  if (invalid) {
    logger().error("Failed to parse request: %s", invalid);
    sendJSONResponse(channel, httpVersion, 400, errorBody(invalid));
    return;
  }

  Request request;
  request.version = httpVersion;
  request.id = "chatcmpl-" + identifier;
  request.model = decoded.model;
  request.messages.reserve(decoded.messages.size());
  // Moves the texts out, so decoded.messages must not be read after this loop.
  for (auto& m : decoded.messages) request.messages.push_back({std::move(m.role), std::move(m.content)});
  request.temperature = decoded.temperature.value_or(kDefaultTemperature);
  request.maxTokens = decoded.maxTokens.value_or(kDefaultMaxTokens);

  // An absent or null `stream` means a whole reply. Both paths finish their work before they
  // return, so `request` can be passed by reference.
  if (decoded.stream.value_or(false)) {
    handleStreamingRequest(channel, pool, request);
  } else {
    handleNonStreamingRequest(channel, pool, request);
  }
}

}  // namespace mirel::server
