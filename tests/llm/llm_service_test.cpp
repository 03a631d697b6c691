// The language-model service against a scripted OpenAI-compatible server on
// the loopback interface, with the real settings store and a fake manager of
// the embedded server.
#include "llm/chat_model_speed.h"
#include "llm/llm_service.h"

#include <cstdio>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stop_token>
#include <string>
#include <vector>

#include "base/logging.h"
#include "common/llm_server_port.h"
#include "common/settings_keys.h"
#include "llm/http_client.h"
#include "llm/llm_error.h"
#include "llm/llm_test_support.h"
#include "support/temp_env.h"

namespace mirel::llm {
namespace {

namespace keys = common::keys;
using test::ChatScript;
using Json = nlohmann::json;

std::string portOf(const std::string& url) { return url.substr(url.rfind(':') + 1); }

// Counts the lines that begin with the prefix; a match in the middle of a line is passed over. The
// prefix must not be empty, or the search would not move on.
std::size_t countLines(const std::string& out, const std::string& prefix) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = out.find(prefix, at)) != std::string::npos; at += prefix.size()) {
    if (at == 0 || out[at - 1] == '\n') ++count;
  }
  return count;
}

// A health check prints one of these three lines, whether or not the server is up, so their sum is
// the number of probes made. The tests use it to tell one attempt from two.
std::size_t probes(const std::string& out) {
  return countLines(out, "[LLM] Server not available at ") + countLines(out, "[LLM] Server responded with status code: ") +
         countLines(out, "[LLM] Health check failed: ");
}

// The service runs here against two possible servers that answer from the same ChatScript:
// userServer, which stands for the user's own, and the one the fake manager starts as the built-in
// server. The provider setting picks between them, with the built-in one as the default and
// initially down. Work for the main thread waits in a manual queue until a test runs it, and state
// changes are collected in states for comparison.
class LLMServiceTest : public testing::Test {
 protected:
  LLMServiceTest() {
    common::registerDefaultSettings(store);
    script->install(userServer);
    service.stateObserver().setStateCallback([this](const LLMState& state) {
      // The callback can run on another thread than the test's, as the availability check does
      // when the queue is run for it.
      std::lock_guard lock(statesMutex);
      states.push_back(state);
    });
  }
  ~LLMServiceTest() override {
    // Ends replies that are still being delayed before the servers are taken down; a scripted
    // delay can be 20 seconds.
    script->release();
    manager->stop();
  }

  // Switches the provider to a server the user names. The service reads the settings on each call,
  // so this also works between two calls on the same service.
  void useExternal(const std::string& url, const std::string& model = "m1") {
    store.setString(keys::llmProvider, "external");
    store.setString(keys::externalLLMURL, url);
    store.setString(keys::externalLLMModel, model);
  }

  // Returns a copy made under the lock, so a test can compare it while the service goes on
  // reporting.
  std::vector<LLMState> reported() {
    std::lock_guard lock(statesMutex);
    return states;
  }

  // Use this wherever the built-in server may have to be started: the start waits in the queue,
  // and a plain call from the test's thread would leave nobody to run it. advanced receives the
  // time by which the manual clock was moved on.
  bool checkAvailability(std::chrono::milliseconds* advanced = nullptr) {
    return test::runWithMainQueue<bool>(queue, [this] { return service.checkAvailability(); }, advanced);
  }

  test::IsolatedHome home;
  // A port nobody listens on serves as the built-in endpoint.
  test::ScopedEnv port{"MIREL_LLM_PORT", portOf(test::LoopbackHttpServer::closedPortUrl())};
  // Both spellings are cleared, because a proxy set on the developer's machine would otherwise
  // take the requests to the loopback servers.
  test::ScopedEnv proxy{"http_proxy", std::nullopt}, proxyUpper{"HTTP_PROXY", std::nullopt};
  test::ScopedEnv noProxy{"no_proxy", std::nullopt}, noProxyUpper{"NO_PROXY", std::nullopt};
  base::SettingsStore store{home.configHome() / "Mirel" / "settings.json"};
  base::ManualMainQueue queue;
  std::shared_ptr<ChatScript> script = std::make_shared<ChatScript>();
  // Shares the script, so setReply and setModelsStatus apply whichever server ends up answering.
  std::shared_ptr<test::FakeServerManager> manager = std::make_shared<test::FakeServerManager>(script);
  test::LoopbackHttpServer userServer;  // the user's own (external) server
  // Declared after the store, manager and queue it is given, so it is built after them and
  // destroyed before them.
  LLMService service{{&store, manager, &queue}};
  std::mutex statesMutex;
  std::vector<LLMState> states;
};

TEST_F(LLMServiceTest, EndpointsByProvider) {
  // The blanks and the slash must be trimmed, or the targets checked below would begin with a
  // double slash.
  useExternal(" " + userServer.url() + "/ ");
  EXPECT_TRUE(service.checkServerHealth());
  // "ok" is the script's answer as long as a test has set no other.
  EXPECT_EQ(service.chatCompletion("m1", "s", "u", 10, 5), "ok");
  auto log = userServer.requestLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method + " " + log[0].target, "GET /v1/models");
  EXPECT_EQ(log[1].method + " " + log[1].target, "POST /v1/chat/completions");

  // A base ending in /v1 gets the version twice.
  userServer.clearRequests();
  // The version is appended without a look at the base, so the user must enter the address without
  // it.
  useExternal(userServer.url() + "/v1");
  EXPECT_FALSE(service.checkServerHealth());
  EXPECT_THROW(service.chatCompletion("m1", "s", "u", 10, 5), LLMError);
  log = userServer.requestLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].target, "/v1/v1/models");
  EXPECT_EQ(log[1].target, "/v1/v1/chat/completions");

  store.setString(keys::llmProvider, "External");
  // The provider's name is compared exactly; "External" therefore means the built-in server, and
  // the stored URL is ignored.
  EXPECT_EQ(service.endpoint(), "http://127.0.0.1:" + std::to_string(common::llmServerPort()));
  EXPECT_FALSE(service.isExternalProvider());
}

// A built-in model this machine cannot run within the time-out fails at
// once, naming the model and the estimate, before anything is sent.
TEST_F(LLMServiceTest, ARequestWhosePromptWouldOutlastItsTimeoutFailsAtOnce) {
  // The last dependency supplies the machine's speed, here 50 GFLOP/s and 10 GB/s, so the result
  // does not depend on the computer running the test.
  LLMService slow{{&store, manager, &queue, [] { return std::optional<MachineSpeed>(MachineSpeed{50.0, 10.0}); }}};
  // With the 10 characters of "Summarise." this makes 22,000, and at four characters a token 5,500
  // tokens.
  const std::string excerpt(21'990, 'w');  // with the system prompt about 5,500 tokens
  const auto start = std::chrono::steady_clock::now();
  try {
    slow.chatCompletion("qwen3", "Summarise.", excerpt, 500, 180);
    ADD_FAILURE() << "sent";
  } catch (const LLMError& e) {
    EXPECT_EQ(e.kind(), LLMError::Kind::tooSlow);
    // 2 x 7.62e9 x 5,500 operations at the measured share of 50 GFLOP/s.
    const double seconds = promptSeconds(*builtInChatModelShape("qwen3"),
                                         estimatedTokens(std::string("Summarise.").size() + excerpt.size()),
                                         MachineSpeed{50.0, 10.0});
    // Even at the full 50 GFLOP/s the prompt would take 2 x 7.62e9 x 5,500 / 50e9, about 1,676 s,
    // so the case lies far beyond the 180 s and does not hang on the exact share measured.
    EXPECT_GT(seconds, 1000.0);
    char expected[256];
    std::snprintf(expected, sizeof expected,
                  "Qwen 2.5 7B would need about %.0f s for this prompt alone on this computer, more than the 180 s "
                  "allowed. Choose a smaller model in Settings.",
                  seconds);
    EXPECT_STREQ(e.what(), expected);
  }
  // The refusal comes from arithmetic alone; a request that had waited for its time-out would take
  // far longer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(manager->starts(), 0) << "the server was not even started";

  // A short prompt is sent (here to a port nobody holds); so is any prompt to
  // a server the user names.
  try {
    slow.chatCompletion("qwen3", "s", "u", 10, 5);
  } catch (const LLMError& e) {
    EXPECT_NE(e.kind(), LLMError::Kind::tooSlow) << e.what();
  }
  useExternal(userServer.url());
  // The same model name and prompt now pass, because this computer's speed says nothing about the
  // one the user's server runs on.
  EXPECT_EQ(slow.chatCompletion("qwen3", "Summarise.", excerpt, 500, 180), "ok");
}

TEST_F(LLMServiceTest, UnusableUrlsSendNothing) {
  // An address without a scheme and two with schemes other than HTTP. "localhost:11434" is the
  // likely slip, since the part before the colon can be read as a scheme.
  for (const std::string base : {"localhost:11434", "file:///x", "ftp://h"}) {
    useExternal(base);
    testing::internal::CaptureStdout();
    // The health check turns a bad address into false, while chatCompletion throws; availability
    // is a question, a completion has no value to return.
    EXPECT_FALSE(service.checkServerHealth()) << base;
    try {
      service.chatCompletion("m1", "s", "u", 10, 5);
      ADD_FAILURE() << base;
    } catch (const LLMError& e) {
      EXPECT_EQ(e.kind(), LLMError::Kind::invalidURL);
      // The error shows the address as the user typed it, so it can be found in the settings; the
      // printed lines show the full URL with its path.
      EXPECT_STREQ(e.what(), ("Invalid LLM server URL: " + base).c_str());
    } catch (const std::exception& e) {
      // Catches anything else here so that the failure names its address and the remaining ones
      // still run.
      ADD_FAILURE() << base << ": " << e.what();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[LLM] Health check failed: invalid URL '" + base + "/v1/models'\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[LLM] ERROR: Invalid URL '" + base + "/v1/chat/completions'\n"), std::string::npos);
    // The line is printed just before sending, so its absence shows that the address was rejected
    // first.
    EXPECT_EQ(out.find("Sending POST"), std::string::npos);
  }
}

TEST_F(LLMServiceTest, ChatCompletionRequestAndAnswer) {
  useExternal(userServer.url());
  script->setReply(ChatScript::content("  Budget Review \n"));
  testing::internal::CaptureStdout();
  // The answer comes back untouched, blanks and line feed included. Cleaning belongs to the
  // operations such as generateTitle, which know what kind of text they expect.
  EXPECT_EQ(service.chatCompletion("m1", "You title.", "Title this: caf\u00e9", 4096, 60), "  Budget Review \n");
  const std::string out = testing::internal::GetCapturedStdout();

  const auto log = userServer.requestLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].headers.at("content-type"), "application/json");
  // The address holds no credentials, so no authorization header may be made up.
  EXPECT_FALSE(log[0].headers.contains("authorization"));
  const Json body = Json::parse(log[0].body);
  // Exactly five fields, so a field added to the request has to be added here as well.
  EXPECT_EQ(body.size(), 5u);
  EXPECT_EQ(body["model"], "m1");
  // In this raw string the escape is read by the JSON parser, in the call above by the C++
  // compiler; both give the same accented letter, so the text must survive the trip unchanged.
  EXPECT_EQ(body["messages"], Json::parse(R"([{"role": "system", "content": "You title."},
                                               {"role": "user", "content": "Title this: caf\u00e9"}])"));
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.7);
  EXPECT_EQ(body["max_tokens"], 4096);
  // The service reads one whole JSON answer, so streaming has to be switched off explicitly.
  EXPECT_EQ(body["stream"], false);

  EXPECT_NE(out.find("[LLM] Sending POST request to " + userServer.url() + "/v1/chat/completions (model: m1)\n"),
            std::string::npos);
  // The printed size is that of the body the server received, in bytes; the accented letter may
  // take more than one.
  EXPECT_NE(out.find("[LLM] Request body size: " + std::to_string(log[0].body.size()) +
                     " bytes, timeout: 60.0s, max_tokens: 4096\n"),
            std::string::npos);
  EXPECT_NE(out.find("[LLM] HTTP status code: 200\n"), std::string::npos);
  // 17 is the untrimmed length: 2 blanks, 13 characters of "Budget Review", a blank and a line
  // feed.
  EXPECT_NE(out.find("[LLM] Successfully parsed response, content length: 17 characters\n"), std::string::npos);
}

TEST_F(LLMServiceTest, ChatCompletionFailures) {
  useExternal(userServer.url());
  struct Case {
    const char* name;
    ChatScript::Reply reply;
    LLMError::Kind kind;
    std::string description;
  };
  const std::string parseFailure = "Failed to parse response from LLM server";
  // An error object's own message is used with a failing status only: 500 gives apiError with its
  // text, while the same shape under 200 is an answer without choices and gives parseError. A
  // plain string under "error" does not count as such an object, so 503 keeps the general HTTP
  // text. The 9 MiB answer is well-formed and is refused for its size.
  const Case cases[] = {
      {"empty choices", {200, R"({"choices": []})"}, LLMError::Kind::parseError, parseFailure},
      {"null content", {200, R"({"choices": [{"message": {"role": "assistant", "content": null}}]})"},
       LLMError::Kind::parseError, parseFailure},
      {"no message", {200, R"({"choices": [{"text": "x"}]})"}, LLMError::Kind::parseError, parseFailure},
      {"200 with only an error", {200, R"({"error": {"message": "boom"}})"}, LLMError::Kind::parseError, parseFailure},
      {"500 with an error object", {500, R"({"error": {"message": "model exploded", "type": "x"}})"},
       LLMError::Kind::apiError, "LLM API error: model exploded"},
      {"404 in plain text", {404, "Not here"}, LLMError::Kind::httpError, "HTTP error 404 from LLM server"},
      {"503 with an error string", {503, R"({"error": "busy"})"}, LLMError::Kind::httpError,
       "HTTP error 503 from LLM server"},
      {"9 MiB", ChatScript::content(std::string(9u << 20, 'a')), LLMError::Kind::invalidResponse,
       "Received an invalid response from the LLM server"},
      {"cut at max_tokens",
       {200, R"({"choices": [{"message": {"role": "assistant", "content": "{\"title\": \"Budg"},)"
             R"( "finish_reason": "length"}]})"},
       LLMError::Kind::incomplete,
       "The language model m1 stopped at its limit of 10 tokens before finishing its answer, so nothing was "
       "stored. Try again, or choose another model in Settings > AI."},
  };
  for (const auto& c : cases) {
    script->setReply(c.reply);
    try {
      // The limit of 10 tokens passed here is the one the last case's message quotes.
      service.chatCompletion("m1", "s", "u", 10, 10);
      ADD_FAILURE() << c.name;
    } catch (const LLMError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
      EXPECT_EQ(e.what(), c.description) << c.name;
    }
  }

  // A 200 body that is not JSON: the reader's own error.
  script->setReply({200, "<html>oops</html>"});
  EXPECT_THROW(service.chatCompletion("m1", "s", "u", 10, 10), nlohmann::json::parse_error);

  // An answer that ended by itself is whole, whatever else the choice carries.
  for (const char* reason : {R"("stop")", "null", "7"}) {
    script->setReply({200, std::string(R"({"choices": [{"message": {"content": "Done"}, "finish_reason": )") + reason +
                               "}]}"});
    EXPECT_EQ(service.chatCompletion("m1", "s", "u", 10, 10), "Done") << reason;
  }

  // Too slow: the time-out names the model and what to try, not the transfer.
  script->setReply({200, ChatScript::completionBody("late"), std::chrono::seconds(20)});
  try {
    service.chatCompletion("m1", "s", "u", 10, 0.3);
    ADD_FAILURE() << "no time-out";
  } catch (const LLMError& e) {
    EXPECT_EQ(e.kind(), LLMError::Kind::timedOut) << e.what();
    EXPECT_STREQ(e.what(),
                 "The language model m1 did not answer within 0.3 s. Check that your server is running and not "
                 "busy, or choose a smaller model in Settings > AI.");
  }
  // Lets go of the reply still held back, so the server is free for what follows.
  script->release();

  // No model: nothing sent.
  userServer.clearRequests();
  // Goes through generateTitle below, because chatCompletion is handed its model and would not
  // look at this setting.
  store.setString(keys::externalLLMModel, "");
  try {
    service.generateTitle("a b c");
    ADD_FAILURE() << "no error";
  } catch (const LLMError& e) {
    EXPECT_EQ(e.kind(), LLMError::Kind::noModelSelected);
    EXPECT_STREQ(e.what(), "No LLM model selected. Please choose a model in Settings > AI.");
  }
  // The missing model is noticed before a connection is made, so no transcript leaves the process.
  EXPECT_TRUE(userServer.requestLog().empty());
}

TEST_F(LLMServiceTest, StopEndsARunningRequest) {
  useExternal(userServer.url());
  script->setReply({200, ChatScript::completionBody("late"), std::chrono::seconds(20)});
  std::stop_source stop;
  std::thread stopper([&] {
    // Waits until the request has reached the server; an earlier stop would test a request that
    // had not begun.
    userServer.waitForRequest("/v1/chat/completions");
    stop.request_stop();
  });
  try {
    // The time-out of 60 s lies well above the 20 s delay, so neither can be mistaken for the
    // stop.
    service.chatCompletion("m1", "s", "u", 10, 60, stop.get_token());
    ADD_FAILURE() << "not stopped";
  } catch (const TransportError& e) {
    // A stop surfaces as a TransportError and not as an LLMError, so callers can tell a cancelled
    // request from a failed one.
    EXPECT_EQ(e.kind(), TransportError::Kind::cancelled) << e.what();
  }
  // Reached in either case, since ADD_FAILURE does not leave the test; destroying a thread that is
  // still joinable would end the program.
  stopper.join();
}

TEST_F(LLMServiceTest, CredentialsInTheUrlStayHidden) {
  const std::string secretUrl = "http://ann:s3cret@" + userServer.url().substr(7);
  useExternal(secretUrl);
  base::LogCapture logs;
  testing::internal::CaptureStdout();
  // A second service is made after the capture begins, so that anything printed while it is set up
  // is searched too.
  LLMService another({&store, manager, &queue});
  EXPECT_TRUE(another.checkAvailability());
  another.generateTitle("a b");
  // The blank in the path makes the request fail, which brings the error path's messages into the
  // captured output.
  useExternal(secretUrl + "/bad path");
  EXPECT_THROW(another.chatCompletion("m1", "s", "u", 1, 5), std::exception);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  // The user part is replaced, not the whole address, so the output still tells which server was
  // meant.
  EXPECT_NE(out.find("http://***@127.0.0.1"), std::string::npos);
  for (const auto& message : logs.messages()) EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
}

TEST_F(LLMServiceTest, BuiltInEndpointNeverUsesAProxy) {
  // Replaces the fixture's cleared variable until the end of this test. Nobody listens at that
  // address, so a request that goes through the proxy has to fail.
  test::ScopedEnv deadProxy{"http_proxy", test::LoopbackHttpServer::closedPortUrl()};
  // Started directly, which spares this test the main queue.
  manager->start();
  EXPECT_TRUE(service.checkServerHealth());
  EXPECT_EQ(service.chatCompletion("qwen3", "s", "u", 10, 5), "ok");
  // The user's server follows the proxy settings (here: a proxy that is down).
  useExternal(userServer.url());
  EXPECT_FALSE(service.checkServerHealth());
  // The server itself is up; the empty log proves that the failed probe went to the proxy.
  EXPECT_TRUE(userServer.requestLog().empty());
}

TEST_F(LLMServiceTest, AvailabilityOfAnAnsweringServer) {
  useExternal(userServer.url());
  testing::internal::CaptureStdout();
  // Called without running the queue: for an external server nothing has to be started, so nothing
  // waits for the main thread.
  EXPECT_TRUE(service.checkAvailability());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[LLM] Checking LLM server availability (provider: external) at " + userServer.url() + "\n"),
            std::string::npos);
  EXPECT_NE(out.find("[LLM] LLM server is available and running\n"), std::string::npos);
  EXPECT_EQ(manager->starts(), 0);
  EXPECT_TRUE(service.stateObserver().isAvailable());
  EXPECT_EQ(reported(), (std::vector<LLMState>{{LLMState::Kind::available, {}}}));

  // Any other status is down, though a server runs.
  for (int status : {401, 404}) {
    // Being reachable is not enough: a server that answers with 401 or 404 would not serve
    // completions either and is reported as unavailable.
    script->setModelsStatus(status);
    EXPECT_FALSE(service.checkAvailability()) << status;
    EXPECT_FALSE(service.stateObserver().isAvailable());
  }
  EXPECT_EQ(reported().back().kind, LLMState::Kind::unavailable);
  // An external server that is down must not bring up the built-in one.
  EXPECT_EQ(manager->starts(), 0);
}

TEST_F(LLMServiceTest, BuiltInServerDownIsStartedOnTheMainThread) {
  testing::internal::CaptureStdout();
  std::chrono::milliseconds waited{0};
  EXPECT_TRUE(checkAvailability(&waited));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(manager->starts(), 1);
  // The check runs on a thread of its own while this one works off the queue, so equal ids prove
  // that the start was passed over to the main thread.
  EXPECT_EQ(manager->startThread(), std::this_thread::get_id());
  // Time on the manual clock, which moved by exactly one wait of 500 ms; the test does not really
  // sleep.
  EXPECT_EQ(waited, std::chrono::milliseconds(500));
  // One probe before the start and one after the wait.
  EXPECT_EQ(probes(out), 2u) << out;
  ASSERT_NE(manager->server(), nullptr);
  // The first probe met a closed port, so the new server has seen the second one alone.
  EXPECT_EQ(manager->server()->requests(), std::vector<std::string>{"/v1/models"});
  for (const char* line : {"[LLM] Server not running, attempting to start embedded server...\n",
                           "[LLM] Calling LLMServerManager.shared.start()...\n",
                           "[LLM] LLMServerManager.shared.start() completed\n",
                           "[LLM] Waiting 500ms for server to be ready...\n", "[LLM] Checking server health again...\n",
                           "[LLM] Server health check result: true\n", "[LLM] LLM server is available and running\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(service.stateObserver().isAvailable());
}

TEST_F(LLMServiceTest, StartedServerStillDownGivesFalseAfterTwoProbes) {
  // The start itself succeeds, but the server then answers its model list with 503.
  script->setModelsStatus(503);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(checkAvailability());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(probes(out), 2u);
  EXPECT_EQ(manager->starts(), 1);
  // The two lines follow each other directly, so there is no further wait or third probe after the
  // second failure.
  EXPECT_NE(out.find("[LLM] Server health check result: false\n[LLM] LLM server is not available\n"),
            std::string::npos);
}

TEST_F(LLMServiceTest, ForeignServerOnTheBuiltInPortIsNotTrusted) {
  // Another process holds the port and answers like a chat server.
  test::LoopbackHttpServer foreign(static_cast<unsigned short>(common::llmServerPort()));
  script->install(foreign);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(checkAvailability());
  const std::string out = testing::internal::GetCapturedStdout();
  // The failed start ends the check; a second probe would reach the foreign server again and could
  // take its answer for a success.
  EXPECT_EQ(probes(out), 1u);
  EXPECT_EQ(manager->starts(), 1);
  EXPECT_NE(out.find("[LLM] Failed to start embedded server: Failed to bind server: "), std::string::npos) << out;
  EXPECT_NE(out.find("[LLM] LLM server is not available\n"), std::string::npos);

  try {
    service.generateSummary("private words");
    ADD_FAILURE() << "sent";
  } catch (const LLMError& e) {
    // Generation asks whether the manager's own server runs, not whether the port answers.
    EXPECT_EQ(e.kind(), LLMError::Kind::unavailable);
    EXPECT_STREQ(e.what(), "LLM server is not running. Please enable AI features in Settings.");
  }
  // Probes may have reached the foreign server, as they carry no text; a POST would have handed it
  // the transcript.
  for (const auto& request : foreign.requestLog()) EXPECT_NE(request.method, "POST");
}

TEST_F(LLMServiceTest, NothingStartsForTheUserServerOrWithAiOff) {
  useExternal(test::LoopbackHttpServer::closedPortUrl());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(checkAvailability());
  std::string out = testing::internal::GetCapturedStdout();
  // One probe, then the result: there is no start to wait for and so no reason to look again.
  EXPECT_EQ(probes(out), 1u);

  store.setString(keys::llmProvider, "builtin");
  // With the provider back to built-in, this setting alone prevents the start.
  store.setBool(keys::llmEnabled, false);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(checkAvailability());
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(probes(out), 1u);
  EXPECT_EQ(manager->starts(), 0);

  // Without any stored or registered value, llmEnabled is off.
  base::SettingsStore bare(std::nullopt);
  // Uses the fixture's manager, so the count of starts below covers both services.
  LLMService plain({&bare, manager, &queue});
  EXPECT_FALSE(test::runWithMainQueue<bool>(queue, [&] { return plain.checkAvailability(); }));
  EXPECT_EQ(manager->starts(), 0);
}

TEST_F(LLMServiceTest, StopDuringTheWaitGivesFalse) {
  std::stop_source stop;
  // Runs on a thread of its own, because this one has to work the queue and then request the stop
  // while the check is still waiting.
  auto result = std::async(std::launch::async, [&] { return service.checkAvailability(stop.get_token()); });
  // Let the start run, then stop while the 500 ms timer is pending.
  while (queue.timerCount() == 0) {
    // Runs the queued start without moving the clock, so the timer set after it stays pending.
    queue.runPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  testing::internal::CaptureStdout();
  stop.request_stop();
  // The manual clock has not moved, so only the stop can have ended the wait.
  EXPECT_FALSE(result.get());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[LLM] Failed to start embedded server: The task was cancelled\n"), std::string::npos) << out;
  // The cancelled wait must take its timer with it, or it would fire later for a check that is
  // over.
  EXPECT_EQ(queue.timerCount(), 0u);
  EXPECT_FALSE(service.stateObserver().isAvailable());
}

// For the operations themselves: the built-in server already runs, so each call goes straight to
// its request. The fixture's members are complete when this constructor starts it.
class LLMOperationsTest : public LLMServiceTest {
 protected:
  LLMOperationsTest() { manager->start(); }

  // Gives the JSON body of the latest request to the built-in server, or null if there was none.
  // That request must be a POST, as parsing the empty body of a GET would throw.
  Json lastBody() {
    const auto log = manager->server()->requestLog();
    return log.empty() ? Json() : Json::parse(log.back().body);
  }
};

TEST_F(LLMOperationsTest, OperationsSendTheirExcerptTokensAndTimeout) {
  // This model allows 65,536 tokens, so the limits expected below come from the operations and not
  // from the model.
  store.setString(keys::llmModel, "deepseek-r1-8b");
  std::string twelve = "one two three four five six seven eight nine ten eleven twelve";
  struct Case {
    std::function<void()> run;
    std::string noun, timeout, maxTokens;
  };
  // One answer serves all five operations, although it is not the JSON that two of them ask for;
  // what is sent is what counts here.
  script->setReply(ChatScript::content("Budget, planning"));
  const Case cases[] = {
      {[&] { service.generateTitle(twelve); }, "title", "60.0", "1024"},
      {[&] { service.generateSummary(twelve); }, "summary", "120.0", "2048"},
      {[&] { service.generateTags(twelve); }, "tag", "60.0", "1024"},
      {[&] { service.generateSentiment(twelve); }, "sentiment", "60.0", "1024"},
      {[&] { service.generateAll(twelve); }, "combined", "180.0", "3072"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    c.run();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[LLM] Transcript has 12 words, using first 12 for " + c.noun + " generation\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("timeout: " + c.timeout + "s, max_tokens: " + c.maxTokens + "\n"), std::string::npos)
        << c.noun;
    EXPECT_NE(out.find("[LLM] Using max_tokens=" + c.maxTokens + " for model 'deepseek-r1-8b'"), std::string::npos);
    const Json body = lastBody();
    // The printed figure and the one in the request must agree, hence the conversion of the text
    // used for the log.
    EXPECT_EQ(body["max_tokens"], std::stoi(c.maxTokens));
    // Twelve words lie under each operation's cap, so the transcript has to arrive whole at the
    // end of the user message.
    EXPECT_TRUE(body["messages"][1]["content"].get<std::string>().ends_with(twelve)) << c.noun;
  }
}

TEST_F(LLMOperationsTest, EmptyTranscriptIsStillSent) {
  testing::internal::CaptureStdout();
  // An empty transcript is not treated as an error; the model is asked all the same and its answer
  // is returned.
  EXPECT_EQ(service.generateTitle(""), "ok");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[LLM] Transcript has 0 words, using first 0 for title generation\n"), std::string::npos);
  EXPECT_TRUE(lastBody()["messages"][1]["content"].get<std::string>().ends_with("\n\nTranscript:\n"));
}

TEST_F(LLMOperationsTest, AnswersAreCleanedAndStatesReported) {
  script->setReply(ChatScript::content("<think>\nhm\n</think>\nTitle: Budget Planning Sync."));
  // The thinking block, the "Title:" label and the full stop are removed.
  EXPECT_EQ(service.generateTitle("words"), "Budget Planning Sync");
  // A generation reports its start and its end; on success the state returns to available.
  EXPECT_EQ(reported(), (std::vector<LLMState>{{LLMState::Kind::generating, {}}, {LLMState::Kind::available, {}}}));

  script->setReply(ChatScript::content("Tags: **budget**, Planning, review"));
  // The label and the bold marks go and "Planning" is put in lower case; "review" is not kept.
  EXPECT_EQ(service.generateTags("words"), (std::set<std::string>{"budget", "planning"}));

  script->setReply(ChatScript::content(R"({"Ann": "Positive", "Bob": "angry"})"));
  // "angry" is not an accepted value, so Bob is left out while Ann's entry stays.
  EXPECT_EQ(service.generateSentiment("words"), (std::map<std::string, std::string>{{"Ann", "positive"}}));

  script->setReply(ChatScript::content("```json\n" + std::string(R"({"title": "Weekly Sync", "summary": "- a\n- b",)") +
                                       R"( "tags": ["planning"], "sentiment": "Neutral"})" + "\n```"));
  const CombinedResult all = service.generateAll("words", common::Constants::SummaryDetailLevel::detailed, " ");
  // The code fence around the JSON is removed, and a sentiment given as a single word instead of a
  // map is stored under "overall".
  EXPECT_EQ(all, (CombinedResult{"Weekly Sync", "- a\n- b", {"planning"}, {{"overall", "neutral"}}}));
  const Json body = lastBody();
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().ends_with(
      "\n\nAdditional instructions for this session:\n "));
}

TEST_F(LLMOperationsTest, FailureIsPrintedReportedAndRethrown) {
  // Points the service at a closed port; the running built-in server must not step in for it.
  useExternal(test::LoopbackHttpServer::closedPortUrl());
  testing::internal::CaptureStdout();
  std::string description;
  try {
    service.generateAll("words");
    ADD_FAILURE() << "no error";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::notConnected);
    description = e.what();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[LLM] Combined generation failed: " + description + "\n"), std::string::npos) << out;
  // The error state carries the same text as the exception, so an observer of the state learns as
  // much as the caller.
  EXPECT_EQ(reported().back(), (LLMState{LLMState::Kind::error, description}));
}

TEST_F(LLMOperationsTest, AnAnswerCutAtItsLimitGivesNoValue) {
  // A built-in model is named by its display name, not by the id "llama3.2-1b", and 1,024 is the
  // title's own limit.
  const std::string cut = "The language model Llama 3.2 1B stopped at its limit of 1024 tokens before finishing its "
                          "answer, so nothing was stored. Try again, or choose another model in Settings > AI.";
  store.setString(keys::llmModel, "llama3.2-1b");
  // The status is 200 and the text would pass as a title, so the finish reason is the one sign
  // that it was cut.
  script->setReply({200, R"({"choices": [{"message": {"content": "Budget Planning and"}, "finish_reason": "length"}]})"});
  testing::internal::CaptureStdout();
  try {
    service.generateTitle("words");
    ADD_FAILURE() << "a half title came back";
  } catch (const LLMError& e) {
    EXPECT_EQ(e.kind(), LLMError::Kind::incomplete);
    EXPECT_EQ(e.what(), cut);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[LLM] Title generation failed: " + cut + "\n"), std::string::npos) << out;
  // A cut answer ends in the error state like any other failure, and nothing of the half title is
  // returned.
  EXPECT_EQ(reported().back(), (LLMState{LLMState::Kind::error, cut}));
}

}  // namespace
}  // namespace mirel::llm
