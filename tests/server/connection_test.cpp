// What reaches the server as bytes: limits, foreign callers, garbage,
// HTTP/1.0 and pipelined requests.
#include <gtest/gtest.h>

#include <cstdio>

#include "server_test_client.h"

namespace mirel::test {
namespace {

using nlohmann::json;
using ConnectionTest = ServerTest;

// Both bodies are valid chat requests: the first gets a single JSON reply, the second a stream of
// events that ends in [DONE].
const std::string kChat = R"({"model":"qwen3","messages":[{"role":"user","content":"hi"}]})";
const std::string kStreamChat = R"({"model":"qwen3","messages":[{"role":"user","content":"hi"}],"stream":true})";

// Content-Length is taken from the body itself, so whatever a caller appends after the result
// starts a new request. `extra` goes in just before that field, so it must be whole header lines,
// each ending in CRLF.
std::string postRequest(const std::string& body, const std::string& version = "HTTP/1.1",
                        const std::string& extra = "") {
  return "POST /v1/chat/completions " + version + "\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(ConnectionTest, OversizedBodyGets413AndACloseThenANewConnectionIsServed) {
  RequestOptions options;
  options.method = "POST";
  options.body = std::string(9 * 1024 * 1024, 'x');
  options.headers = {"Content-Type: application/json"};
  auto reply = httpRequest(url("/v1/chat/completions"), options);
  EXPECT_EQ(reply.status, 413);
  // Objects in nlohmann::json compare by content, so the order of the keys in the reply doesn't
  // matter.
  EXPECT_EQ(reply.json(), (json{{"error", {{"message", "Request body too large"}, {"type", "invalid_request_error"}}}}));
  EXPECT_EQ(reply.header("Connection"), "close");
  // An empty call list shows the request was refused before it reached the model pool.
  EXPECT_TRUE(pool_->calls().empty());

  // Over a raw socket, body sent at once: the reply still arrives and the server closes.
  RawConnection raw(port());
  // The head declares 9437184 bytes but only 1048576 follow, so the 413 has to come from the
  // declared length. A server that waited for the whole body would not answer here.
  raw.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
           std::to_string(9 * 1024 * 1024) + "\r\n\r\n");
  raw.send(std::string(1024 * 1024, 'x'));
  std::string bytes = raw.readUntilClosed();
  // `rfind(text, 0) == 0` means "starts with": the search may only match at position 0. The tests
  // below check status lines the same way.
  EXPECT_EQ(bytes.rfind("HTTP/1.1 413", 0), 0u) << bytes.substr(0, 200);

  EXPECT_EQ(httpRequest(url("/health")).status, 200);
}

TEST_F(ConnectionTest, ForeignHostAndOriginsAreRefusedWithoutCors) {
  // The port is the real one, so the name alone makes this host foreign.
  const std::string evilHost = "Host: evil.example:" + std::to_string(port());
  auto hostReply = httpRequest(url("/health"), makeOptions("GET", std::nullopt, {evilHost}));
  EXPECT_EQ(hostReply.status, 403);
  EXPECT_FALSE(hostReply.header("Access-Control-Allow-Origin"));

  // Browsers send `null` as the origin of pages that have none of their own, such as sandboxed
  // frames; it must be refused like a named foreign site.
  for (const char* origin : {"Origin: https://evil.example", "Origin: null"}) {
    for (const char* method : {"GET", "POST", "OPTIONS"}) {
      RequestOptions options = makeOptions(method, std::nullopt, {origin, "Expect:"});
      std::string path = "/health";
      if (std::string(method) != "GET") {
        path = "/v1/chat/completions";
        // The POST carries a body that would otherwise be a good completion request, which gives
        // the empty call list checked after the loop its meaning.
        if (std::string(method) == "POST") options.body = kChat;
      }
      auto reply = httpRequest(url(path), options);
      EXPECT_EQ(reply.status, 403) << origin << " " << method;
      EXPECT_FALSE(reply.header("Access-Control-Allow-Origin")) << origin << " " << method;
      EXPECT_TRUE(reply.json().contains("error"));
    }
  }
  EXPECT_TRUE(pool_->calls().empty());

  auto local = httpRequest(url("/health"), makeOptions("GET", std::nullopt, {"Origin: http://localhost:5173"}));
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.header("Access-Control-Allow-Origin"), "*");
}

TEST_F(ConnectionTest, FixedRoutesOverTheWire) {
  // The query string must not keep the path from matching its route.
  auto health = httpRequest(url("/health?probe=1"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.json(), (json{{"status", "ok"}, {"server", "mirel-llm"}, {"version", MIREL_EXPECTED_VERSION}}));
  EXPECT_EQ(health.header("Content-Length"), std::to_string(health.body.size()));
  EXPECT_EQ(health.header("Access-Control-Allow-Origin"), "*");

  auto models = httpRequest(url("/v1/models"));
  // Index 4 pins the order of the list as well as the presence of the model.
  EXPECT_EQ(models.json()["data"][4]["id"], "deepseek-r1-8b");

  auto preflight = httpRequest(url("/v1/chat/completions"), makeOptions("OPTIONS"));
  EXPECT_EQ(preflight.status, 204);
  EXPECT_TRUE(preflight.body.empty());
  std::vector<std::string> names;
  for (const auto& [n, v] : preflight.headers) names.push_back(n);
  // Comparing whole vectors fixes the order and the number of the headers too: one header more, or
  // two swapped, fails the test.
  EXPECT_EQ(names, (std::vector<std::string>{"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                                             "Access-Control-Allow-Headers", "Access-Control-Max-Age",
                                             "Content-Length"}));

  // HEAD has no route; its 404 carries the not-found body.
  RawConnection raw(port());
  // An HTTP client doesn't expect a body after HEAD, so raw bytes are needed to see one.
  // `Connection: close` lets readUntilClosed come to an end.
  raw.send("HEAD /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  std::string head = raw.readUntilClosed();
  EXPECT_EQ(head.rfind("HTTP/1.1 404", 0), 0u) << head;
  EXPECT_NE(head.find(R"("code":"not_found")"), std::string::npos);

  // A body on a GET is read and ignored.
  auto withBody = httpRequest(url("/health"), makeOptions("GET", std::string("ignored"), {"Expect:"}));
  EXPECT_EQ(withBody.status, 200);
}

TEST_F(ConnectionTest, GarbageAndOversizedHeadsGet400AndClose) {
  // Three ways for a head to be bad: no proper request line, an unknown HTTP version, and one
  // header value of 71680 bytes.
  for (std::string request : {std::string("GARBAGE\r\n\r\n"), std::string("GET / HTTP/9\r\n\r\n"),
                              "GET /health HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n"}) {
    RawConnection raw(port());
    raw.send(request);
    std::string bytes = raw.readUntilClosed();
    EXPECT_EQ(bytes.rfind("HTTP/1.1 400", 0), 0u) << bytes.substr(0, 100);
    auto bodyAt = bytes.find("\r\n\r\n");
    // This has to stop the test: npos + 4 wraps round to 3, and the parse below would then start
    // inside the status line.
    ASSERT_NE(bodyAt, std::string::npos);
    EXPECT_TRUE(json::parse(bytes.substr(bodyAt + 4)).contains("error"));
  }
  EXPECT_EQ(httpRequest(url("/health")).status, 200);
}

// A body framed by any coding but chunked alone, or by a coding and a length
// together, is answered 400 and the connection closed; the bytes after it
// (here a request for /health) are never served, and no completion runs.
TEST_F(ConnectionTest, AnyTransferCodingButChunkedAloneGets400AndClose) {
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* fields;
    std::string body;
  };
  // "hello" and the empty chunked body "0\r\n\r\n" are both 5 bytes long. Where a length and a
  // coding appear together, either reading ends at the same byte, so a server that accepted either
  // one would go on to serve the request behind it. Both field orders are tried, and chunked given
  // twice counts as two codings.
  const Case cases[] = {
      {"Transfer-Encoding: identity\r\nContent-Length: 5\r\n", "hello"},
      {"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"},
      {"Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"},
      {"Transfer-Encoding: identity\r\n", ""},
      {"Transfer-Encoding: chunked, identity\r\n", "0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    RawConnection raw(port());
    // `fields` already ends its last line with CRLF, so the extra CRLF is the blank line that
    // closes the head.
    raw.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
             std::string(c.fields) + "\r\n" + c.body + smuggled);
    const std::string bytes = raw.readUntilClosed(5000);
    EXPECT_EQ(bytes.rfind("HTTP/1.1 400 ", 0), 0u) << bytes;
    EXPECT_EQ(bytes.find("HTTP/1.1 200"), std::string::npos) << bytes;
  }
  EXPECT_TRUE(pool_->calls().empty());
  // Chunked alone, in any case and with spaces around it, frames the body.
  RawConnection raw(port());
  char size[16];
  // Chunk sizes are written in hexadecimal: the 61 bytes of kChat give "3d\r\n".
  std::snprintf(size, sizeof size, "%zx\r\n", kChat.size());
  raw.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding:  Chunked \r\n"
           "Connection: close\r\n\r\n" + std::string(size) + kChat + "\r\n0\r\n\r\n");
  const std::string bytes = raw.readUntilClosed(5000);
  EXPECT_EQ(bytes.rfind("HTTP/1.1 200 ", 0), 0u) << bytes;
}

TEST_F(ConnectionTest, Http10GetsHttp10Heads) {
  RawConnection raw(port());
  // There is no Host and no Connection field: HTTP/1.0 requires neither, and the server must close
  // by itself for readUntilClosed to return.
  raw.send("GET /health HTTP/1.0\r\n\r\n");
  std::string bytes = raw.readUntilClosed();
  EXPECT_EQ(bytes.rfind("HTTP/1.0 200", 0), 0u) << bytes;
  EXPECT_NE(bytes.find("\"mirel-llm\""), std::string::npos);

  RawConnection whole(port());
  whole.send(postRequest(kChat, "HTTP/1.0"));
  std::string reply = whole.readUntilClosed();
  EXPECT_EQ(reply.rfind("HTTP/1.0 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("chat.completion"), std::string::npos);
}

TEST_F(ConnectionTest, Http10StreamEndsByClosingWithoutChunks) {
  FakeModelPool::Script script;
  script.pieces = {"one", "two"};
  pool_->setScript(script);
  RawConnection raw(port());
  raw.send(postRequest(kStreamChat, "HTTP/1.0"));
  std::string bytes = raw.readUntilClosed();
  ASSERT_EQ(bytes.rfind("HTTP/1.0 200", 0), 0u) << bytes;
  auto split = bytes.find("\r\n\r\n");
  std::string head = bytes.substr(0, split);
  std::string body = bytes.substr(split + 4);
  EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
  EXPECT_EQ(body.rfind("data: {", 0), 0u) << body;  // no chunk-size line
  const std::string done = "data: [DONE]\n\n";
  ASSERT_GE(body.size(), done.size());
  EXPECT_EQ(body.substr(body.size() - done.size()), done);
  // Four events for two pieces: [DONE] is counted as an event, and one more comes besides the
  // pieces.
  EXPECT_EQ(splitEvents(body).size(), 4u);
}

TEST_F(ConnectionTest, PipelinedRequestWaitsForTheCompletionToEnd) {
  FakeModelPool::Script script;
  script.pieces = {"first", "second"};
  // Pieces count from 0, so "first" goes out and the pool then holds before "second".
  script.holdBeforePiece = 1;
  pool_->setScript(script);
  RawConnection raw(port());
  // Both requests leave in one send, so the second is already waiting while the first is being
  // answered. Its `Connection: close` ends the connection after the health reply.
  raw.send(postRequest(kStreamChat) + "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(pool_->waitUntilHolding());
  std::string early = raw.readUntil("\"first\"");
  // This check must come before release(): once the completion can end, the health reply may
  // rightly appear.
  EXPECT_EQ(early.find("mirel-llm"), std::string::npos);
  pool_->release();
  std::string bytes = early + raw.readUntilClosed();
  // The last event, the CRLF that ends its chunk, then the zero-size chunk: the stream must be
  // complete on the wire before the health reply begins.
  auto end = bytes.find("data: [DONE]\n\n\r\n0\r\n\r\n");
  auto health = bytes.find("\"mirel-llm\"");
  ASSERT_NE(end, std::string::npos) << bytes;
  ASSERT_NE(health, std::string::npos) << bytes;
  EXPECT_LT(end, health);
  EXPECT_EQ(pool_->calls().size(), 1u);
}

TEST_F(ConnectionTest, ConcurrentClientsAreServedInParallel) {
  // One request holds the model; others keep being answered meanwhile.
  FakeModelPool::Script script;
  // Holding before piece 0 stops the completion before any text is produced.
  script.holdBeforePiece = 0;
  pool_->setScript(script);
  RawConnection held(port());
  held.send(postRequest(kChat));
  ASSERT_TRUE(pool_->waitUntilHolding());
  // These run before release(), so a server that handled one connection at a time could not answer
  // them.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(httpRequest(url("/v1/models")).status, 200);
  pool_->release();
  // The request keeps its connection alive, so the test reads up to a key of the reply instead of
  // waiting for a close.
  std::string reply = held.readUntil("\"usage\"");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u);
}

}  // namespace
}  // namespace mirel::test
