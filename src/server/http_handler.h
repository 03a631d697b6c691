#pragma once
// Routing and the fixed replies of the embedded server: CORS pre-flight,
// health, the model list and not-found. Chat completions are handed off to
// CompletionsHandler by the connection.
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/http_message.h"

namespace mirel::server {

class HTTPHandler {
 public:
  enum class Action { reply, completion };

  struct Outcome {
    Action action = Action::reply;
    HttpResponse response;  // for Action::reply
  };

  // Routes one complete request by method and path (the URI up to "?",
  // compared exactly). Callers first run checkCaller().
  static Outcome route(const HttpRequest& request);

  // Web pages must not drive the models: a Host that is not a loopback name
  // (DNS rebinding) or a foreign Origin gets 403 without CORS headers.
  static std::optional<HttpResponse> checkCaller(const HttpRequest& request);
  static bool isLoopbackHost(std::string_view host);
  static bool isLoopbackOrigin(std::string_view origin);

  // Replies written before a request could be routed; these close the connection.
  static HttpResponse bodyTooLarge(unsigned version);
  static HttpResponse malformedRequest();
  static HttpResponse badRequest(unsigned version, std::string_view message);
  // 503 with Retry-After: request bodies already hold the server's byte cap.
  static HttpResponse serverBusy(unsigned version);
  // 503 with Retry-After for a completion when the completion threads are
  // all taken; the connection stays.
  static HttpResponse completionsBusy(unsigned version);

  static HttpResponse sendJSON(unsigned version, int status, const nlohmann::json& object);
  static HttpResponse sendError(unsigned version, int status, std::string_view message);

  // The CMake project version, "unknown" when the build has none.
  static std::string_view version();
};

}  // namespace mirel::server
