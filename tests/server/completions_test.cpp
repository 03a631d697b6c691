// Chat completions over HTTP: validation, whole replies, streams and clients
// that leave.
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "server_test_client.h"

namespace mirel::test {
namespace {

using nlohmann::json;

// The smallest body the server accepts: a model and one user message. Tests add members such as
// stream or max_tokens to it.
json chat(std::string model = "qwen3") {
  return json{{"model", model}, {"messages", json::array({json{{"role", "user"}, {"content", "hi"}}})}};
}

json errorOf(const std::string& message) {
  return json{{"error", {{"message", message}, {"type", "invalid_request_error"}}}};
}

// One rejected body with the exact message it must produce. The name becomes part of the test's
// name, so it may hold only letters, digits and underscores.
struct BadRequest {
  const char* name;
  std::string body;
  std::string message;
};

// GoogleTest finds this by argument lookup and prints the name in failures, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const BadRequest& c, std::ostream* os) { *os << c.name; }

class CompletionRejects : public ServerTest, public ::testing::WithParamInterface<BadRequest> {};

// The request itself must succeed, with curl code 0, so that the 400 is a real answer and not a
// broken connection. The empty call list proves that validation comes before the model pool is
// asked to run anything.
TEST_P(CompletionRejects, With400AndNeverRunsTheModel) {
  auto reply = post(GetParam().body);
  ASSERT_EQ(reply.curlCode, 0);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.json(), errorOf(GetParam().message));
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
  EXPECT_TRUE(pool_->calls().empty());
}

// A std::string and not a literal, because the table joins it to raw literals with +.
const std::string kHi = R"("messages":[{"role":"user","content":"hi"}])";
const std::string kInvalid = "Invalid request body";

// Bodies that cannot be parsed, or have a member of the wrong type, share one general message;
// readable values that are not allowed get their own. 2.5 is no whole number and 1e30 does not fit
// 64 bits, so both count as wrong type, while 0 and -1 are merely too small. In the UTF-8 row, c3
// opens a two-byte sequence that 28 cannot continue. DisplayName needs the x delimiter because its
// text contains a bracket followed by a quote, which would end a plain raw string.
INSTANTIATE_TEST_SUITE_P(
    Table, CompletionRejects,
    ::testing::Values(
        BadRequest{"Empty", "", kInvalid}, BadRequest{"EmptyObject", "{}", kInvalid},
        BadRequest{"Array", "[]", kInvalid}, BadRequest{"String", "\"x\"", kInvalid},
        BadRequest{"NoMessages", R"({"model":"qwen3"})", kInvalid},
        BadRequest{"ContentArray", R"({"model":"qwen3","messages":[{"role":"user","content":[]}]})", kInvalid},
        BadRequest{"ContentNull", R"({"model":"qwen3","messages":[{"role":"user","content":null}]})", kInvalid},
        BadRequest{"TemperatureString", R"({"model":"qwen3",)" + kHi + R"(,"temperature":"0.5"})", kInvalid},
        BadRequest{"MaxTokensFraction", R"({"model":"qwen3",)" + kHi + R"(,"max_tokens":2.5})", kInvalid},
        BadRequest{"MaxTokensHuge", R"({"model":"qwen3",)" + kHi + R"(,"max_tokens":1e30})", kInvalid},
        BadRequest{"InvalidUtf8", "{\"model\":\"qwen3\",\"messages\":[{\"role\":\"user\",\"content\":\"\xc3\x28\"}]}",
                   kInvalid},
        BadRequest{"WrongCase", R"({"model":"Qwen3",)" + kHi + "}", "Model 'Qwen3' is not supported"},
        BadRequest{"DisplayName", R"x({"model":"Qwen 3 (4B)",)x" + kHi + "}", "Model 'Qwen 3 (4B)' is not supported"},
        BadRequest{"MaxTokensZero", R"({"model":"qwen3",)" + kHi + R"(,"max_tokens":0})",
                   "'max_tokens' must be at least 1"},
        BadRequest{"MaxTokensNegative", R"({"model":"qwen3",)" + kHi + R"(,"max_tokens":-1})",
                   "'max_tokens' must be at least 1"},
        BadRequest{"TemperatureNegative", R"({"model":"qwen3",)" + kHi + R"(,"temperature":-0.1})",
                   "'temperature' must not be negative"}),
    [](const auto& info) { return std::string(info.param.name); });

using CompletionTest = ServerTest;

TEST_F(CompletionTest, PassesValuesAndDefaultsToTheRunner) {
  struct Case {
    std::string extra;  // members added to the body
    float temperature;
    std::int64_t maxTokens;
  };
  // Absent and null both give the defaults of 0.7 and 4096. A whole number may be written as 5.0,
  // and an integer temperature is accepted. Members the server does not use are ignored and not
  // refused: "n":4 still yields one choice, as checked below.
  const std::vector<Case> cases = {
      {"", 0.7f, 4096},
      {R"(,"max_tokens":5.0,"temperature":1)", 1.0f, 5},
      {R"(,"max_tokens":131072,"temperature":0)", 0.0f, 131072},
      {R"(,"max_tokens":null,"temperature":null,"top_p":0.1,"n":4,"stop":["x"])", 0.7f, 4096},
  };
  for (const auto& c : cases) {
    // The role "narrator" is not a usual one; it must reach the runner as it stands, like the
    // non-ASCII content.
    auto reply = post(R"({"model":"deepseek-r1-8b","messages":[{"role":"narrator","content":"é"},)"
                      R"({"role":"user","content":"b"}])" +
                      c.extra + "}");
    ASSERT_EQ(reply.status, 200) << c.extra << reply.body;
    // The pool keeps the calls of earlier rows, so the last one belongs to this request.
    auto call = pool_->calls().back();
    EXPECT_EQ(call.model, "deepseek-r1-8b");
    EXPECT_EQ(call.temperature, c.temperature) << c.extra;
    EXPECT_EQ(call.maxTokens, c.maxTokens) << c.extra;
    EXPECT_EQ(call.customChatTemplate, "{{ messages }}");
    EXPECT_FALSE(call.streaming);
    EXPECT_EQ(call.messages, (std::vector<llm::ChatMessage>{{"narrator", "é"}, {"user", "b"}}));
    EXPECT_EQ(reply.json()["choices"].size(), 1u);
  }
}

// An empty message list is valid, unlike a missing one, which gets a 400. Null and false for
// stream mean the same as leaving it out.
TEST_F(CompletionTest, EmptyMessagesAndNullOrFalseStreamGiveAWholeReply) {
  for (const char* stream : {"", R"(,"stream":null)", R"(,"stream":false)"}) {
    auto reply = post(std::string(R"({"model":"qwen3","messages":[])") + stream + "}");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.json()["object"], "chat.completion");
    EXPECT_TRUE(pool_->calls().back().messages.empty());
  }
}

// Four pieces against a limit of 3: the answer is "a/", "b " and "é" joined, "x" is cut off, and
// the reason is "length". Usage counts the pieces delivered as completion tokens, so the total is
// 11 + 3 = 14.
TEST_F(CompletionTest, WholeReplyFields) {
  FakeModelPool::Script script;
  script.pieces = {"a/", "b ", "é", "x"};
  script.promptTokens = 11;
  pool_->setScript(script);
  auto body = chat("qwen3");
  body["max_tokens"] = 3;
  auto reply = postJSON(body);
  ASSERT_EQ(reply.status, 200);
  // The length counts bytes, not characters; "é" takes two.
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
  // Raw bytes: "/" escaped, non-ASCII as UTF-8.
  EXPECT_NE(reply.body.find("\"a\\/b \xc3\xa9\""), std::string::npos) << reply.body;
  json r = reply.json();
  std::string id = r["id"];
  // "chatcmpl-" has 9 characters and a UUID in text form 36, which makes 45. The digits A to F
  // must be upper case.
  ASSERT_EQ(id.size(), 45u);
  EXPECT_EQ(id.substr(0, 9), "chatcmpl-");
  for (char c : id.substr(9)) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'A' && c <= 'F')) << id;
  EXPECT_EQ(r["object"], "chat.completion");
  EXPECT_EQ(r["model"], "qwen3");
  EXPECT_EQ(r["choices"][0]["message"]["role"], "assistant");
  EXPECT_EQ(r["choices"][0]["message"]["content"], "a/b é");
  EXPECT_EQ(r["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(r["usage"]["prompt_tokens"], 11);
  EXPECT_EQ(r["usage"]["completion_tokens"], 3);
  EXPECT_EQ(r["usage"]["total_tokens"], 14);

  // Without max_tokens the limit is 4096, so the same four pieces run out by themselves and the
  // reason is "stop". The id must be new for each request.
  auto again = postJSON(chat("qwen3"));
  EXPECT_EQ(again.json()["choices"][0]["finish_reason"], "stop");
  EXPECT_NE(again.json()["id"], r["id"]);
}

// A model that cannot be loaded is no fault of the request, so the status is 503 and the type
// differs from that of a 400. The client and the log get the same text.
TEST_F(CompletionTest, LoadFailureGives503WithThePoolTextAsALoadError) {
  FakeModelPool::Script script;
  script.loadFailure = "no network";
  pool_->setScript(script);
  base::LogCapture logs;
  auto reply = postJSON(chat("qwen3"));
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.json(), (nlohmann::json{{"error", {{"message", "Failed to load model 'qwen3': no network"},
                                                      {"type", "model_load_error"}}}}));
  EXPECT_EQ(logs.count("Completion error: Failed to load model 'qwen3': no network"), 1u);
}

// The full length must arrive at the model: a body limit below 7 MiB would refuse the request, and
// a cut would shorten the content.
TEST_F(CompletionTest, SevenMebibyteBodyReachesTheModel) {
  std::string big(7 * 1024 * 1024, 'x');
  auto body = chat("qwen3");
  body["messages"][0]["content"] = big;
  auto reply = postJSON(body);
  ASSERT_EQ(reply.status, 200);
  ASSERT_EQ(pool_->calls().size(), 1u);
  EXPECT_EQ(pool_->calls()[0].messages[0].content.size(), big.size());
}

// With this header the client announces the body and holds it back for an interim answer. The test
// checks the final status, which needs the 2 MiB body to have arrived complete.
TEST_F(CompletionTest, ExpectContinueIsAnswered) {
  RequestOptions options;
  options.method = "POST";
  options.body = std::string(R"({"model":"qwen3","messages":[{"role":"user","content":")") +
                 std::string(2 * 1024 * 1024, 'y') + "\"}]}";
  options.headers = {"Expect: 100-continue", "Content-Type: application/json"};
  auto reply = httpRequest(url("/v1/chat/completions"), options);
  EXPECT_EQ(reply.status, 200);
}

// What the client saw of a stream, and whether its first event came while the model was still
// held.
struct StreamCapture {
  std::vector<std::string> events;
  bool firstArrivedWhileHeld = false;
};

// Proves that pieces are sent one by one and not gathered. The fake stops before its second piece,
// and only the arrival of the first event releases it, so a server that buffers could not pass.
TEST_F(CompletionTest, StreamDeliversEachPieceBeforeTheNextIsMade) {
  FakeModelPool::Script script;
  script.pieces = {"a/b", "é", "c", "d"};
  // Pieces count from 0, so 1 holds the model between "a/b" and "é".
  script.holdBeforePiece = 1;
  pool_->setScript(script);

  StreamCapture capture;
  RequestOptions options;
  options.method = "POST";
  auto body = chat("llama3.2");
  body["stream"] = true;
  body["max_tokens"] = 3;
  options.body = body.dump();
  // Runs inside httpRequest, which returns only when the stream has ended. The release therefore
  // has to happen here; after the call it would come too late.
  options.onEvent = [&](const std::string& event) {
    if (capture.events.empty()) {
      // The fake cannot pass its latch before release(): holding now means the
      // first event travelled while the second piece did not exist yet.
      capture.firstArrivedWhileHeld = pool_->waitUntilHolding() && pool_->isHolding();
      pool_->release();
    }
    capture.events.push_back(event);
    // True keeps the connection open; false makes the client leave.
    return true;
  };
  auto reply = httpRequest(url("/v1/chat/completions"), options);
  ASSERT_EQ(reply.curlCode, 0);
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(capture.firstArrivedWhileHeld);
  EXPECT_EQ(reply.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(reply.header("Cache-Control"), "no-cache");
  EXPECT_EQ(reply.header("Connection"), "keep-alive");
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
  // The length is unknown when the headers go out, so the reply is chunked and must not carry a
  // Content-Length.
  EXPECT_EQ(reply.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(reply.header("Content-Length"));
  EXPECT_TRUE(pool_->calls().back().streaming);

  auto events = splitEvents(reply.body);
  ASSERT_EQ(events.size(), 5u) << reply.body;  // 3 pieces (cut at max_tokens), closing, [DONE]
  EXPECT_EQ(events.back(), "data: [DONE]");
  EXPECT_NE(events[0].find("a\\/b"), std::string::npos);
  std::string id;
  std::vector<std::string> pieces;
  // Only the first four events are JSON. The fifth, [DONE], is a plain marker and would make the
  // parser throw.
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(events[i].rfind("data: ", 0), 0u);
    // Skips the six characters of "data: ".
    json chunk = json::parse(events[i].substr(6));
    // The first chunk sets the id and the rest must repeat it, since it ties the chunks to one
    // answer.
    if (id.empty()) id = chunk["id"];
    EXPECT_EQ(chunk["id"], id);
    EXPECT_EQ(chunk["object"], "chat.completion.chunk");
    EXPECT_EQ(chunk["model"], "llama3.2");
    EXPECT_FALSE(chunk.contains("usage"));
    const json& choice = chunk["choices"][0];
    // The three pieces carry text and a null reason. The closing chunk is the reverse: an empty
    // delta and the reason.
    if (i < 3) {
      EXPECT_TRUE(choice["finish_reason"].is_null());
      pieces.push_back(choice["delta"]["content"]);
    } else {
      EXPECT_EQ(choice["delta"], json::object());
      EXPECT_EQ(choice["finish_reason"], "length");  // max_tokens cut it, as a whole reply says
    }
  }
  EXPECT_EQ(id.size(), 45u);
  EXPECT_EQ(pieces, (std::vector<std::string>{"a/b", "é", "c"}));
}

// The answer has three pieces. A limit of 3 gives "length" although nothing is lost, because the
// limit was reached; with 4, or no limit, the model ends first and the reason is "stop".
TEST_F(CompletionTest, StreamEndsWithTheReasonTheAnswerEnded) {
  FakeModelPool::Script script;
  script.pieces = {"a", "b", "c"};
  pool_->setScript(script);
  struct Case {
    std::optional<int> maxTokens;
    const char* finish;
  };
  for (const Case& c : {Case{std::nullopt, "stop"}, Case{3, "length"}, Case{4, "stop"}, Case{1, "length"}}) {
    auto body = chat("qwen3");
    body["stream"] = true;
    if (c.maxTokens) body["max_tokens"] = *c.maxTokens;
    auto reply = post(body.dump());
    ASSERT_EQ(reply.status, 200);
    auto events = splitEvents(reply.body);
    // Guards the index below, which takes the event just before [DONE].
    ASSERT_GE(events.size(), 2u) << reply.body;
    EXPECT_EQ(events.back(), "data: [DONE]");
    const json closing = json::parse(events[events.size() - 2].substr(6));
    EXPECT_EQ(closing["choices"][0]["delta"], json::object());
    EXPECT_EQ(closing["choices"][0]["finish_reason"], c.finish) << c.maxTokens.value_or(0);
  }
}

// A stream reports a failed load inside the stream: the status stays 200, where a whole reply
// gives 503. The error has no type member, and no closing chunk comes between it and [DONE].
TEST_F(CompletionTest, StreamLoadFailureIsOneErrorEvent) {
  FakeModelPool::Script script;
  // The quotes and the backslash would break the event's JSON if the text were pasted in without
  // escaping.
  script.loadFailure = R"(bad "quote" and \ backslash)";
  pool_->setScript(script);
  auto body = chat("qwen3");
  body["stream"] = true;
  auto reply = post(body.dump());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "text/event-stream");
  auto events = splitEvents(reply.body);
  ASSERT_EQ(events.size(), 2u) << reply.body;
  EXPECT_EQ(json::parse(events[0].substr(6)),
            (json{{"error", {{"message", R"(Failed to load model 'qwen3': bad "quote" and \ backslash)"}}}}));
  EXPECT_EQ(events[1], "data: [DONE]");
}

// The byte ff never occurs in UTF-8. It must be replaced by U+FFFD, the bytes ef bf bd, so that
// the JSON stays valid and the stream goes on to its closing chunk and [DONE].
TEST_F(CompletionTest, StreamOfBrokenUtf8PieceStillArrives) {
  FakeModelPool::Script script;
  script.pieces = {std::string("ok\xff")};
  pool_->setScript(script);
  auto body = chat("qwen3");
  body["stream"] = true;
  auto events = splitEvents(post(body.dump()).body);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(json::parse(events[0].substr(6))["choices"][0]["delta"]["content"], "ok\xef\xbf\xbd");
}

TEST_F(CompletionTest, CurlCommandLineStreams) {
  auto body = chat("qwen3");
  body["stream"] = true;
  // -N turns off curl's output buffering. The body stands in single quotes for the shell, which
  // works because it contains no apostrophe.
  std::string command = "curl -sN -H 'Content-Type: application/json' -d '" + body.dump() + "' " +
                        url("/v1/chat/completions");
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // pclose gives curl's exit status; 0 means that the transfer ended properly.
  ASSERT_EQ(::pclose(pipe), 0);
  auto events = splitEvents(out);
  ASSERT_EQ(events.size(), 4u) << out;
  EXPECT_EQ(events.back(), "data: [DONE]");
}

// A client that closes its stream must cancel the run on the server. Otherwise the model would go
// on for nobody and keep the slot from the next request.
TEST_F(CompletionTest, StreamClientThatLeavesStopsTheModelAndFreesTheSlot) {
  FakeModelPool::Script script;
  script.pieces.assign(1000, "p");
  // The fake waits before its fourth piece and is never released, so only cancelling can end this
  // run.
  script.holdBeforePiece = 3;
  pool_->setScript(script);
  base::LogCapture logs;

  auto body = chat("qwen3");
  body["stream"] = true;
  RequestOptions options;
  options.method = "POST";
  options.body = body.dump();
  int seen = 0;
  // The third event makes this false, which ends the transfer with the curl error expected below.
  options.onEvent = [&](const std::string&) { return ++seen < 3; };  // leave after three pieces
  auto reply = httpRequest(url("/v1/chat/completions"), options);
  EXPECT_NE(reply.curlCode, 0);

  // The server notices the departure on its own thread, so the end has to be waited for.
  ASSERT_TRUE(pool_->waitForEnds(1));
  auto end = pool_->ends()[0];
  EXPECT_TRUE(end.cancelled);
  // A few pieces beyond the three are tolerated, but 8 out of 1000 still shows that the run was
  // cut short.
  EXPECT_LE(end.piecesDelivered, 3u + 5u);

  // The same model again: the one-run gate lets it through only if the slot was freed.
  script.holdBeforePiece.reset();
  // The hold is cleared above and the script replaced; with the old hold a new run would not be a
  // plain short answer.
  script.pieces = {"x"};
  pool_->setScript(script);
  auto next = post(body.dump());
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(splitEvents(next.body).back(), "data: [DONE]");
  // The failed write is logged by the handler after the model's end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (logs.countContaining("Failed to write SSE line: ") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Exactly one entry: after the first failed write no further one may be attempted and logged.
  EXPECT_EQ(logs.countContaining("Failed to write SSE line: "), 1u);
}

// A whole reply writes nothing until the answer is complete, so no failed write can reveal that
// the client has gone. The server has to notice it while the model is still working.
TEST_F(CompletionTest, WholeReplyClientThatGivesUpStopsTheModel) {
  FakeModelPool::Script script;
  // Held before the very first piece, so the run is sure to be unfinished when the client's 300 ms
  // are over, and no piece may be counted as delivered.
  script.holdBeforePiece = 0;
  pool_->setScript(script);
  RequestOptions options;
  options.method = "POST";
  options.body = chat("qwen3").dump();
  options.timeoutMs = 300;  // the client gives up; the fake is never released
  auto reply = httpRequest(url("/v1/chat/completions"), options);
  EXPECT_NE(reply.curlCode, 0);
  ASSERT_TRUE(pool_->waitForEnds(1));
  EXPECT_TRUE(pool_->ends()[0].cancelled);
  EXPECT_EQ(pool_->ends()[0].piecesDelivered, 0u);
}

}  // namespace
}  // namespace mirel::test
