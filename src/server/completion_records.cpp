/*
 * Checks completion request bodies and builds the JSON sent back. decode parses the text and reads
 * each member through small helpers that throw RequestDecodeError naming the member, so a caller
 * has a single exception type to catch for a bad body. The builders below it keep no state.
 */
#include "server/completion_records.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace mirel::server {
namespace {

using nlohmann::json;

// Gives null for an absent member and for a JSON null alike. The pointer leads into `object` and
// is good only while that lives unchanged.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// An empty string is accepted; only absence, null or another type is refused.
std::string requiredString(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) throw RequestDecodeError(std::string("missing member '") + key + "'");
  if (!it->is_string()) throw RequestDecodeError(std::string("member '") + key + "' is not a string");
  return it->get<std::string>();
}

std::optional<float> optionalFloat(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_number()) throw RequestDecodeError(std::string("member '") + key + "' is not a number");
  double d = value->get<double>();
  // Checked as a double, since converting a value outside the float range is undefined: 1e39 is
  // refused, the largest float being about 3.4e38.
  if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) {
    throw RequestDecodeError(std::string("member '") + key + "' does not fit a float");
  }
  return static_cast<float>(d);
}

std::optional<std::int64_t> optionalInteger(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  if (value->is_number_integer()) {
    // The parser stores non-negative integers as unsigned, so 9223372036854775808 gets this far
    // and would turn negative if read as signed.
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw RequestDecodeError(std::string("member '") + key + "' is out of range");
    }
    return value->get<std::int64_t>();
  }
  if (value->is_number_float()) {
    // Literals with a point or exponent come here: 1e3 gives 1000, 5.5 is refused. So do integers
    // too long for 64 bits, which then fail the range test. The lower bound itself, -2^63, fits
    // and passes.
    double d = value->get<double>();
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!std::isfinite(d) || d != std::trunc(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
      throw RequestDecodeError(std::string("member '") + key + "' is not an integer");
    }
    return static_cast<std::int64_t>(d);
  }
  throw RequestDecodeError(std::string("member '") + key + "' is not a number");
}

}  // namespace

CompletionRequest CompletionRequest::decode(std::string_view body) {
  json document;
  try {
    document = json::parse(body.begin(), body.end());
  } catch (const json::exception& e) {
    throw RequestDecodeError(e.what());
  }
  if (!document.is_object()) throw RequestDecodeError("the body is not a JSON object");

  CompletionRequest request;
  request.model = requiredString(document, "model");

  auto messages = document.find("messages");
  if (messages == document.end() || messages->is_null()) throw RequestDecodeError("missing member 'messages'");
  if (!messages->is_array()) throw RequestDecodeError("member 'messages' is not an array");
  request.messages.reserve(messages->size());
  for (const json& item : *messages) {
    if (!item.is_object()) throw RequestDecodeError("a message is not an object");
    // Roles are not compared with a list, and an empty messages array passes.
    request.messages.push_back({requiredString(item, "role"), requiredString(item, "content")});
  }

  // Left unset when absent, so that the handler can tell "not given" from a given value and apply
  // its own defaults.
  request.temperature = optionalFloat(document, "temperature");
  request.topP = optionalFloat(document, "top_p");
  request.maxTokens = optionalInteger(document, "max_tokens");
  if (const json* stream = member(document, "stream")) {
    if (!stream->is_boolean()) throw RequestDecodeError("member 'stream' is not a Boolean");
    request.stream = stream->get<bool>();
  }
  return request;
}

nlohmann::json CompletionResponse::toJSON() const {
  // json::array keeps `choices` an array although it holds a single element. The total is computed
  // here: 12 prompt and 30 completion tokens report 42.
  return json{
      {"id", id},
      {"object", "chat.completion"},
      {"created", created},
      {"model", model},
      {"choices", json::array({json{{"index", 0},
                                    {"message", json{{"role", "assistant"}, {"content", content}}},
                                    {"finish_reason", finishReason}}})},
      {"usage", json{{"prompt_tokens", promptTokens},
                     {"completion_tokens", completionTokens},
                     {"total_tokens", promptTokens + completionTokens}}},
  };
}

nlohmann::json errorBody(const std::string& message, std::string_view type) {
  return json{{"error", json{{"message", message}, {"type", type}}}};
}

nlohmann::json streamErrorBody(const std::string& message) {
  return json{{"error", json{{"message", message}}}};
}

// finish_reason is an explicit null here; a client learns the reason from the closing chunk.
nlohmann::json pieceChunk(const std::string& id, const std::string& model, std::string_view piece,
                          std::int64_t created) {
  return json{{"id", id},
              {"object", "chat.completion.chunk"},
              {"created", created},
              {"model", model},
              {"choices", json::array({json{{"index", 0},
                                            {"delta", json{{"content", std::string(piece)}}},
                                            {"finish_reason", nullptr}}})}};
}

// The delta is an explicit empty object, because a default json value would be written as null.
nlohmann::json closingChunk(const std::string& id, const std::string& model, std::int64_t created,
                            std::string_view finishReason) {
  return json{{"id", id},
              {"object", "chat.completion.chunk"},
              {"created", created},
              {"model", model},
              {"choices", json::array({json{{"index", 0}, {"delta", json::object()},
                                            {"finish_reason", std::string(finishReason)}}})}};
}

std::int64_t secondsSinceEpoch() {
  using namespace std::chrono;
  // Uses the system clock because `created` is a calendar time, which a steady clock cannot give.
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace mirel::server
