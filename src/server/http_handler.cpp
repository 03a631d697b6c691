/*
 * Turns a parsed request into a reply value without touching a socket. checkCaller() comes first
 * and yields a 403 or nothing; route() then answers pre-flights, the model list, health and
 * unknown paths itself, and for a chat completion returns only Action::completion. Replies built
 * from JSON values are serialised before Content-Length is written, while sendError() puts its
 * text together by hand for when that fails. Nothing is kept between calls except the logger and
 * the ready-made health reply.
 */
#include "server/http_handler.h"

#include <array>
#include <cctype>

#include "base/logging.h"
#include "server/completion_records.h"
#include "server/console.h"
#include "server/json_writer.h"

#ifndef MIREL_VERSION
#define MIREL_VERSION ""
#endif

namespace mirel::server {
namespace {

using nlohmann::json;

const base::Logger& logger() {
  static const base::Logger log{"HTTPHandler"};
  return log;
}

constexpr std::array<std::string_view, 5> kModelIds = {"qwen3", "qwen3-1.7b", "llama3.2", "llama3.2-1b",
                                                      "deepseek-r1-8b"};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative values other than EOF, which a byte
    // such as 0xE9 becomes where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// An empty string is no number, so "localhost:" fails. Only the form is checked; nothing is
// converted, so a long port cannot overflow.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "name" or "name:port" with name one of the loopback spellings.
bool isLoopbackAuthority(std::string_view authority) {
  std::string_view name = authority;
  // Brackets come first because an IPv6 address holds colons of its own. "[::1]:8080" splits after
  // index 4 into name "[::1]" and rest ":8080"; "[::1]x" fails, since the rest must be empty or a
  // colon with digits.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    name = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && allDigits(rest.substr(1)))) return false;
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    // The first colon splits, so "localhost:80:90" leaves "80:90", which is not all digits and
    // fails.
    name = authority.substr(0, colon);
    if (!allDigits(authority.substr(colon + 1))) return false;
  }
  // The whole name must match, so "localhost.example" is refused.
  return name == "127.0.0.1" || name == "[::1]" || equalsIgnoringCase(name, "localhost");
}

// The answer is the same for every path, since route() tests OPTIONS before it looks at the path.
// 86400 seconds lets a browser keep it for up to a day.
HttpResponse preflight(unsigned version) {
  HttpResponse r;
  r.version = version;
  r.status = 204;
  r.headers = {{"Access-Control-Allow-Origin", "*"},
               {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
               {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
               {"Access-Control-Max-Age", "86400"},
               {"Content-Length", "0"}};
  return r;
}

HttpResponse health(unsigned version) {
  // The object never changes: serialise it once, not on every health check.
  static const HttpResponse reply = HTTPHandler::sendJSON(
      11, 200, json{{"status", "ok"}, {"server", "mirel-llm"}, {"version", HTTPHandler::version()}});
  // Copied, so each caller can set its own version while the shared static stays as built; the 11
  // above is only a starting value.
  HttpResponse r = reply;
  r.version = version;
  return r;
}

HttpResponse models(unsigned version) {
  consoleLine("[HTTPHandler] Handling /v1/models request");
  json data = json::array();
  for (std::string_view id : kModelIds) {
    data.push_back(json{{"id", id}, {"object", "model"}, {"created", secondsSinceEpoch()}, {"owned_by", "mirel"}});
  }
  json list{{"object", "list"}, {"data", std::move(data)}};
  consoleLine("[HTTPHandler] Sending models response");
  HttpResponse r = HTTPHandler::sendJSON(version, 200, list);
  consoleLine("[HTTPHandler] Models response sent");
  return r;
}

HttpResponse notFound(unsigned version) {
  return HTTPHandler::sendJSON(
      version, 404, json{{"error", json{{"message", "Not found"}, {"type", "invalid_request_error"}, {"code", "not_found"}}}});
}

// A JSON error reply: errorBody's object, with Retry-After and the CORS
// header where given, in one header order for all.
struct ErrorReply {
  int status;
  std::string message;
  std::string_view type = "invalid_request_error";
  bool closeConnection = false;
  // Not owned: it must stay valid until errorReply() has copied it into the headers. The callers
  // here pass string literals.
  const char* retryAfter = nullptr;
  bool cors = false;
};

HttpResponse errorReply(unsigned version, const ErrorReply& e) {
  std::string body = writeJSON(errorBody(e.message, e.type));
  HttpResponse r;
  r.version = version;
  r.status = e.status;
  r.headers.emplace_back("Content-Type", "application/json");
  if (e.retryAfter) r.headers.emplace_back("Retry-After", e.retryAfter);
  r.headers.emplace_back("Content-Length", std::to_string(body.size()));
  if (e.cors) r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  r.body = std::move(body);
  r.closeConnection = e.closeConnection;
  return r;
}

HttpResponse forbidden(unsigned version, const std::string& message) {
  return errorReply(version, {.status = 403, .message = message});
}

}  // namespace

std::string_view HTTPHandler::version() {
  static constexpr std::string_view v = MIREL_VERSION;
  return v.empty() ? std::string_view("unknown") : v;
}

bool HTTPHandler::isLoopbackHost(std::string_view host) { return isLoopbackAuthority(host); }

bool HTTPHandler::isLoopbackOrigin(std::string_view origin) {
  constexpr std::string_view scheme = "http://";
  if (origin.substr(0, scheme.size()) != scheme) return false;
  std::string_view authority = origin.substr(scheme.size());
  if (authority.empty()) return false;
  return isLoopbackAuthority(authority);
}

std::optional<HttpResponse> HTTPHandler::checkCaller(const HttpRequest& request) {
  // A missing header passes: HTTP/1.0 does not require Host, and many clients that are not
  // browsers send no Origin. nullopt means the request may go on to route().
  if (request.host && !isLoopbackHost(*request.host)) {
    logger().error("Rejected request for host %s", base::boundedText(*request.host));
    return forbidden(request.version, "Host not allowed");
  }
  if (request.origin && !isLoopbackOrigin(*request.origin)) {
    logger().error("Rejected request from origin %s", base::boundedText(*request.origin));
    return forbidden(request.version, "Origin not allowed");
  }
  return std::nullopt;
}

HTTPHandler::Outcome HTTPHandler::route(const HttpRequest& request) {
  std::string_view target = request.target;
  // Without a "?" find gives npos and substr takes the whole target; "/health?x=1" becomes
  // "/health".
  std::string_view path = target.substr(0, target.find('?'));
  if (base::isPlainText(request.method, 32) && base::isPlainText(path)) {
    logger().debug("Handling %s %s", request.method, path);
  } else {
    logger().debug("Handling %s %s", base::boundedText(request.method, 32), base::boundedText(path));
  }

  const unsigned v = request.version;
  const std::string& m = request.method;
  if (m == "OPTIONS") return {Action::reply, preflight(v)};
  if (m == "POST") {
    // The response stays at its defaults here, so the caller must look at action before using it.
    if (path == "/v1/chat/completions") return {Action::completion, {}};
    return {Action::reply, notFound(v)};
  }
  if (m == "GET") {
    if (path == "/v1/models") return {Action::reply, models(v)};
    if (path == "/health" || path == "/") return {Action::reply, health(v)};
  }
  return {Action::reply, notFound(v)};
}

HttpResponse HTTPHandler::sendJSON(unsigned version, int status, const json& object) {
  std::string data;
  try {
    data = writeJSON(object);
  } catch (const std::exception& e) {
    logger().error("Failed to serialize JSON response: %s", e.what());
    return sendError(version, 500, "Internal server error");
  }
  HttpResponse r;
  r.version = version;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"},
               {"Content-Length", std::to_string(data.size())},
               {"Access-Control-Allow-Origin", "*"}};
  r.body = std::move(data);
  return r;
}

// The message goes in unescaped, so it must hold no quotes, backslashes or control characters.
HttpResponse HTTPHandler::sendError(unsigned version, int status, std::string_view message) {
  // Fixed text: this path exists for when serialisation itself failed.
  std::string body = R"({"error":{"message":")" + std::string(message) + R"(","type":"server_error"}})";
  HttpResponse r;
  r.version = version;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}};
  r.body = std::move(body);
  return r;
}

HttpResponse HTTPHandler::bodyTooLarge(unsigned version) {
  return errorReply(version, {.status = 413, .message = "Request body too large", .closeConnection = true});
}

HttpResponse HTTPHandler::badRequest(unsigned version, std::string_view message) {
  return errorReply(version, {.status = 400, .message = std::string(message), .closeConnection = true});
}

HttpResponse HTTPHandler::serverBusy(unsigned version) {
  return errorReply(version, {.status = 503,
                              .message = "Too many request bodies are being received; try again shortly",
                              .type = "server_error",
                              .closeConnection = true,
                              .retryAfter = "1"});
}

// closeConnection keeps its false default, unlike in serverBusy(), and the CORS header lets a
// page's script read the reply.
HttpResponse HTTPHandler::completionsBusy(unsigned version) {
  return errorReply(version, {.status = 503,
                              .message = "Too many completions are waiting; try again shortly",
                              .type = "server_error",
                              .retryAfter = "5",
                              .cors = true});
}

// There is no parsed request to take a version from, so the reply states 11, meaning HTTP/1.1.
HttpResponse HTTPHandler::malformedRequest() {
  return errorReply(11, {.status = 400, .message = "Malformed request", .closeConnection = true});
}

}  // namespace mirel::server
