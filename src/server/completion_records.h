#pragma once
// The JSON forms of POST /v1/chat/completions: the request body, the whole
// reply, the stream chunks and the error bodies.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirel::server {

// Why a body is not a valid request (for the log; the client only ever sees
// "Invalid request body").
class RequestDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CompletionRequest {
  struct Message {
    std::string role;
    std::string content;
  };

  std::string model;
  std::vector<Message> messages;
  std::optional<float> temperature;
  std::optional<float> topP;  // accepted, never used
  std::optional<std::int64_t> maxTokens;
  std::optional<bool> stream;

  // Strict decoding: a non-object body, a missing or mistyped member, a
  // fractional or out-of-range max_tokens, a value beyond the float range
  // throw RequestDecodeError. Null optional members count as absent; unknown
  // members are ignored. A whole-valued max_tokens such as 5.0 is 5.
  static CompletionRequest decode(std::string_view body);
};

struct CompletionResponse {
  std::string id;
  std::int64_t created = 0;
  std::string model;
  std::string content;
  std::string finishReason;
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;

  nlohmann::json toJSON() const;
};

// {"error":{"message":...,"type":...}}: the caller's mistake by default,
// else what failed on this side ("server_error", "model_load_error").
nlohmann::json errorBody(const std::string& message, std::string_view type = "invalid_request_error");
// The stream's error event: {"error":{"message":...}}
nlohmann::json streamErrorBody(const std::string& message);

nlohmann::json pieceChunk(const std::string& id, const std::string& model, std::string_view piece,
                          std::int64_t created);
// Ends the stream with the runner's reason: "stop", or "length" for an answer
// cut at max_tokens, as the whole reply reports it.
nlohmann::json closingChunk(const std::string& id, const std::string& model, std::int64_t created,
                            std::string_view finishReason);

std::int64_t secondsSinceEpoch();

}  // namespace mirel::server
