// Routing, fixed replies and the caller checks, without sockets.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/http_handler.h"

namespace mirel::server {
namespace {

using nlohmann::json;

// Leaves host and origin at their defaults, so a test of the caller check sets them itself. The
// strings are taken by value and moved in, which lets literals be passed directly.
HttpRequest request(std::string method, std::string target, unsigned version = 11) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.version = version;
  return r;
}

// Returns the value of the first header whose name matches exactly, case included. A missing
// header gives "<absent>" rather than an empty string, so a test can tell it from a header with an
// empty value and can expect absence with a plain EXPECT_EQ.
std::string header(const HttpResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "<absent>";
}

struct RouteCase {
  const char* method;
  const char* target;
  int status;          // 0 for the completion hand-off
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// RouteCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.method << " " << c.target; }

class Routing : public ::testing::TestWithParam<RouteCase> {};

// route() is called without a server object, so a row tests the dispatch decision alone. Rows with
// status 0 stop after the action check, because a completion has no fixed reply to compare.
TEST_P(Routing, DispatchesByMethodAndExactPath) {
  const auto& c = GetParam();
  auto outcome = HTTPHandler::route(request(c.method, c.target));
  if (c.status == 0) {
    EXPECT_EQ(outcome.action, HTTPHandler::Action::completion);
    return;
  }
  ASSERT_EQ(outcome.action, HTTPHandler::Action::reply);
  EXPECT_EQ(outcome.response.status, c.status);
  // The body is compared as parsed JSON, so key order and spacing are free. The extra parentheses
  // around the expected value keep the commas inside its braces from being read as macro
  // arguments.
  if (c.status == 404) {
    EXPECT_EQ(json::parse(outcome.response.body),
              (json{{"error", {{"message", "Not found"}, {"type", "invalid_request_error"}, {"code", "not_found"}}}}));
    // The 404 keeps the CORS header, so a browser page on another origin can read the error.
    EXPECT_EQ(header(outcome.response, "Access-Control-Allow-Origin"), "*");
  }
}

// The query is cut off before the path is compared: "/health?probe=1" matches "/health", and the
// slash in "?x=/y" does not count. Nothing else is normalised, so a trailing slash, other letter
// case or "%68" for "h" gives 404. A known path with the wrong method is also 404, not 405, and
// HEAD does not fall back to GET. OPTIONS gets 204 even for "/nowhere", so it is decided without
// looking the path up.
INSTANTIATE_TEST_SUITE_P(
    Table, Routing,
    ::testing::Values(RouteCase{"GET", "/health", 200}, RouteCase{"GET", "/health?probe=1", 200},
                      RouteCase{"GET", "/", 200}, RouteCase{"GET", "/v1/models", 200},
                      RouteCase{"GET", "/v1/models?x=/y", 200}, RouteCase{"POST", "/v1/chat/completions", 0},
                      RouteCase{"POST", "/v1/chat/completions?stream=1", 0}, RouteCase{"GET", "/health/", 404},
                      RouteCase{"GET", "/v1/models/", 404}, RouteCase{"GET", "/HEALTH", 404},
                      RouteCase{"GET", "/%68ealth", 404}, RouteCase{"POST", "/v1/models", 404},
                      RouteCase{"POST", "/health", 404}, RouteCase{"GET", "/v1/chat/completions", 404},
                      RouteCase{"HEAD", "/health", 404}, RouteCase{"PUT", "/v1/chat/completions", 404},
                      RouteCase{"DELETE", "/", 404}, RouteCase{"BREW", "/health", 404},
                      RouteCase{"OPTIONS", "/v1/chat/completions", 204}, RouteCase{"OPTIONS", "/nowhere", 204}));

// The request uses version 10 instead of the helper's default 11, which shows that the reply
// echoes the caller's version.
TEST(FixedReplies, HealthCarriesProjectVersionAndExactLength) {
  auto r = HTTPHandler::route(request("GET", "/health", 10)).response;
  EXPECT_EQ(r.version, 10u);
  EXPECT_EQ(json::parse(r.body), (json{{"status", "ok"}, {"server", "mirel-llm"}, {"version", MIREL_EXPECTED_VERSION}}));
  // This must be an ASSERT: the next lines index the list, and a shorter one would be read past
  // its end.
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"Content-Length", std::to_string(r.body.size())}));
  EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "*"}));
}

// The ids are gathered in the order received and compared as a vector, so a reordered list fails
// just as a missing model does. For "created" the type alone is checked, which leaves its value
// free to change.
TEST(FixedReplies, ModelListIsFixedAndOrdered) {
  auto r = HTTPHandler::route(request("GET", "/v1/models")).response;
  json list = json::parse(r.body);
  EXPECT_EQ(list["object"], "list");
  std::vector<std::string> ids;
  for (const auto& m : list["data"]) {
    ids.push_back(m["id"]);
    EXPECT_EQ(m["object"], "model");
    EXPECT_EQ(m["owned_by"], "mirel");
    EXPECT_TRUE(m["created"].is_number_integer());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"qwen3", "qwen3-1.7b", "llama3.2", "llama3.2-1b", "deepseek-r1-8b"}));
}

// The target is no real route, so the preflight answer cannot depend on the path. Comparing the
// whole list fixes names, values, order and count in one step.
TEST(FixedReplies, PreflightHasFiveHeadersInOrderAndNoBody) {
  auto r = HTTPHandler::route(request("OPTIONS", "/anything")).response;
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  HeaderList expected = {{"Access-Control-Allow-Origin", "*"},
                         {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                         {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
                         {"Access-Control-Max-Age", "86400"},
                         {"Content-Length", "0"}};
  EXPECT_EQ(r.headers, expected);
}

// The body is compared as text, not as parsed JSON, so here even the key order is fixed. Unlike
// the 404 from route(), this reply must not carry the CORS header.
TEST(FixedReplies, InternalErrorIsFixedTextWithoutCors) {
  auto r = HTTPHandler::sendError(11, 500, "Internal server error");
  EXPECT_EQ(r.body, R"({"error":{"message":"Internal server error","type":"server_error"}})");
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "<absent>");
  EXPECT_EQ(header(r, "Content-Length"), std::to_string(r.body.size()));
}

// Both refusals can come before the request has been read to its end. On a kept connection the
// leftover bytes would be taken for the start of the next request, so the reply has to ask for a
// close.
TEST(FixedReplies, RefusalsCloseTheConnection) {
  auto tooLarge = HTTPHandler::bodyTooLarge(11);
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_EQ(tooLarge.body, R"({"error":{"message":"Request body too large","type":"invalid_request_error"}})");
  EXPECT_TRUE(tooLarge.closeConnection);
  auto malformed = HTTPHandler::malformedRequest();
  EXPECT_EQ(malformed.status, 400);
  EXPECT_TRUE(malformed.closeConnection);
  EXPECT_TRUE(json::accept(malformed.body));
}

// Every JSON error reply: its status, its headers in order, its body and
// whether it closes the connection.
TEST(FixedReplies, ErrorRepliesCarryTheirHeadersInOrder) {
  const auto body = [](const char* message, const char* type = "invalid_request_error") {
    return json{{"error", json{{"message", message}, {"type", type}}}};
  };
  // retryAfter comes last and has a default, so rows without that header can leave it out. The
  // default is the same text header() returns for a missing name, which lets the loop compare it
  // without a special case.
  struct Case {
    const char* what;
    HttpResponse reply;
    unsigned version;
    int status;
    std::vector<std::string> headers;  // names, in order
    json body;
    bool closes;
    std::string retryAfter = "<absent>";
  };
  // Of these rows, the completions refusal alone keeps the connection open and carries the CORS
  // header. It also asks for a longer wait, 5 against 1 for the busy server.
  const std::vector<Case> cases = {
      {"bad request", HTTPHandler::badRequest(10, "No body"), 10, 400, {"Content-Type", "Content-Length"},
       body("No body"), true},
      {"body too large", HTTPHandler::bodyTooLarge(11), 11, 413, {"Content-Type", "Content-Length"},
       body("Request body too large"), true},
      {"malformed", HTTPHandler::malformedRequest(), 11, 400, {"Content-Type", "Content-Length"},
       body("Malformed request"), true},
      {"server busy", HTTPHandler::serverBusy(11), 11, 503, {"Content-Type", "Retry-After", "Content-Length"},
       body("Too many request bodies are being received; try again shortly", "server_error"), true, "1"},
      {"completions busy", HTTPHandler::completionsBusy(10), 10, 503,
       {"Content-Type", "Retry-After", "Content-Length", "Access-Control-Allow-Origin"},
       body("Too many completions are waiting; try again shortly", "server_error"), false, "5"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure in this pass; without it the message would not say which
    // reply was wrong.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.reply.version, c.version);
    EXPECT_EQ(c.reply.status, c.status);
    std::vector<std::string> names;
    for (const auto& [name, value] : c.reply.headers) names.push_back(name);
    EXPECT_EQ(names, c.headers);
    EXPECT_EQ(header(c.reply, "Content-Type"), "application/json");
    EXPECT_EQ(header(c.reply, "Content-Length"), std::to_string(c.reply.body.size()));
    EXPECT_EQ(header(c.reply, "Retry-After"), c.retryAfter);
    EXPECT_EQ(json::parse(c.reply.body), c.body);
    EXPECT_EQ(c.reply.closeConnection, c.closes);
  }
  // A foreign caller's refusal keeps the connection and has no CORS header.
  HttpRequest foreign = request("GET", "/v1/models");
  // The target is a valid route, so the refusal can come from the host alone.
  foreign.host = "example.com";
  const auto refused = HTTPHandler::checkCaller(foreign);
  // Stops the test here if there is no refusal, since dereferencing an empty optional is
  // undefined.
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 403);
  std::vector<std::string> names;
  for (const auto& [name, value] : refused->headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Content-Length"}));
  EXPECT_FALSE(refused->closeConnection);
  EXPECT_EQ(json::parse(refused->body)["error"]["type"], "invalid_request_error");
}

// nullopt stands for a header that was not sent and "" for one sent empty. The table needs both,
// because an absent header is allowed and an empty one is refused.
struct CallerCase {
  std::optional<std::string> host;
  std::optional<std::string> origin;
  bool allowed;
};

void PrintTo(const CallerCase& c, std::ostream* os) {
  *os << "host=" << c.host.value_or("-") << " origin=" << c.origin.value_or("-");
}

class CallerCheck : public ::testing::TestWithParam<CallerCase> {};

// checkCaller() returns a reply when it refuses and nothing when it accepts, hence the negation
// below. Host and origin are set independently, so a row can test either one or both together.
TEST_P(CallerCheck, OnlyLoopbackNamesAndOrigins) {
  auto r = request("GET", "/health");
  r.host = GetParam().host;
  r.origin = GetParam().origin;
  auto rejection = HTTPHandler::checkCaller(r);
  EXPECT_EQ(!rejection.has_value(), GetParam().allowed)
      << GetParam().host.value_or("-") << " " << GetParam().origin.value_or("-");
  if (rejection) {
    EXPECT_EQ(rejection->status, 403);
    // Without this header a browser keeps the refusal's content from the foreign page that asked.
    EXPECT_EQ(header(*rejection, "Access-Control-Allow-Origin"), "<absent>");
    EXPECT_TRUE(json::parse(rejection->body).contains("error"));
  }
}

using std::nullopt;
// Names match whole and without regard to case: "LOCALHOST" passes, while "localhost." and
// "127.0.0.1.evil.example" do not. A port must be all digits, so "80x" fails. An origin must be
// http with no path, and the literal "null", which browsers send for opaque origins, is refused.
// The last row shows that a good host does not make up for a bad origin.
INSTANTIATE_TEST_SUITE_P(
    Table, CallerCheck,
    ::testing::Values(CallerCase{nullopt, nullopt, true}, CallerCase{"127.0.0.1", nullopt, true},
                      CallerCase{"127.0.0.1:28100", nullopt, true}, CallerCase{"localhost:8080", nullopt, true},
                      CallerCase{"LOCALHOST", nullopt, true}, CallerCase{"[::1]:5", nullopt, true},
                      CallerCase{"evil.example:28100", nullopt, false}, CallerCase{"127.0.0.1.evil.example", nullopt, false},
                      CallerCase{"localhost.", nullopt, false}, CallerCase{"127.0.0.1:80x", nullopt, false},
                      CallerCase{"", nullopt, false}, CallerCase{"[::1]x", nullopt, false},
                      CallerCase{nullopt, "http://localhost:5173", true}, CallerCase{nullopt, "http://127.0.0.1", true},
                      CallerCase{nullopt, "http://[::1]:3000", true}, CallerCase{nullopt, "https://evil.example", false},
                      CallerCase{nullopt, "null", false}, CallerCase{nullopt, "https://localhost", false},
                      CallerCase{nullopt, "http://localhost.evil.example", false},
                      CallerCase{nullopt, "http://localhost/path", false}, CallerCase{nullopt, "", false},
                      CallerCase{"localhost", "http://evil.example", false}));

}  // namespace
}  // namespace mirel::server
