// The service's error texts, its state observer and URL redaction.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "llm/http_client.h"
#include "llm/llm_error.h"
#include "llm/llm_state_observer.h"

namespace mirel::llm {
namespace {

// Pins the full text of each error, since a changed word fails here, and checks that a factory's
// argument ends up in it: httpError(404) reads "HTTP error 404 from LLM server".
TEST(LLMError, DescriptionsAndKinds) {
  struct Case {
    LLMError error;
    LLMError::Kind kind;
    const char* description;
  };
  const Case cases[] = {
      {LLMError::invalidURL("ftp://h"), LLMError::Kind::invalidURL, "Invalid LLM server URL: ftp://h"},
      {LLMError::httpError(404), LLMError::Kind::httpError, "HTTP error 404 from LLM server"},
      {LLMError::apiError("model not found"), LLMError::Kind::apiError, "LLM API error: model not found"},
      {LLMError::unavailable(), LLMError::Kind::unavailable,
       "LLM server is not running. Please enable AI features in Settings."},
      {LLMError::invalidResponse(), LLMError::Kind::invalidResponse, "Received an invalid response from the LLM server"},
      {LLMError::noModelSelected(), LLMError::Kind::noModelSelected,
       "No LLM model selected. Please choose a model in Settings > AI."},
      {LLMError::parseError(), LLMError::Kind::parseError, "Failed to parse response from LLM server"},
      {LLMError::transcriptTooShort(), LLMError::Kind::transcriptTooShort,
       "Transcript is too short to generate summary"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    // Compares characters; EXPECT_EQ on two char pointers would compare addresses.
    EXPECT_STREQ(c.error.what(), c.description);
  }
  EXPECT_EQ(LLMError::httpError(503).statusCode(), 503);
}

// The callback calls back into the observer, so a report() that kept an ordinary mutex locked
// around the call would hang here instead of failing an expectation.
TEST(LLMStateObserver, CallbackRunsWithoutTheLockHeld) {
  LLMStateObserver observer;
  EXPECT_FALSE(observer.isAvailable());
  // The comparison below expects three states, so this one must not be replayed once a callback is
  // set.
  observer.report({LLMState::Kind::available, {}});  // no callback: nothing happens
  std::vector<LLMState> seen;
  // The callback reads and writes the observer itself.
  observer.setStateCallback([&](const LLMState& state) {
    seen.push_back(state);
    observer.setAvailable(state.kind == LLMState::Kind::available);
    EXPECT_EQ(observer.isAvailable(), state.kind == LLMState::Kind::available);
  });
  observer.report({LLMState::Kind::generating, {}});
  observer.report({LLMState::Kind::available, {}});
  observer.report({LLMState::Kind::error, "boom"});
  EXPECT_EQ(seen, (std::vector<LLMState>{{LLMState::Kind::generating, {}},
                                         {LLMState::Kind::available, {}},
                                         {LLMState::Kind::error, "boom"}}));
  // An empty function takes the callback away, so the next report leaves the list at three.
  observer.setStateCallback({});
  observer.report({LLMState::Kind::available, {}});
  EXPECT_EQ(seen.size(), 3u);
}

// Eight threads with 1000 reports each must give exactly 8000 calls, so no report may be lost or
// doubled. The counter is atomic because callbacks may overlap.
TEST(LLMStateObserver, SafeFromManyThreads) {
  LLMStateObserver observer;
  std::atomic<int> calls{0};
  observer.setStateCallback([&](const LLMState&) { ++calls; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is copied because the loop changes it while threads run; the observer can
    // be borrowed because all threads are joined before it goes.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        // Neighbouring threads write opposite values in the same round. The final value depends on
        // scheduling, so it is not checked.
        observer.setAvailable((i + t) % 2 == 0);
        observer.report({LLMState::Kind::generating, {}});
        (void)observer.isAvailable();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 8000);
}

TEST(HttpUrls, UsableAndRedacted) {
  struct Case {
    const char* url;
    bool usable;
  };
  // Only http and https pass: a host and port without a scheme fail, as do other schemes, the
  // empty text and a space in the host.
  for (const auto& c : {Case{"http://h:9/v1/models", true}, Case{"https://example.com/v1/models", true},
                        Case{"localhost:11434/v1/models", false}, Case{"file:///x/v1/models", false},
                        Case{"ftp://h/v1/models", false}, Case{"", false}, Case{"http://exa mple.com/", false}}) {
    EXPECT_EQ(isUsableHttpUrl(c.url), c.usable) << c.url;
  }
  // What stands between "//" and the "@" of the host part becomes "***", with or without a
  // password. An "@" in the query is no login and stays.
  EXPECT_EQ(redactedUrl("http://ann:pw@h:9/v1"), "http://***@h:9/v1");
  EXPECT_EQ(redactedUrl("https://token@h"), "https://***@h");
  EXPECT_EQ(redactedUrl("http://h:9/v1?to=a@b"), "http://h:9/v1?to=a@b");
  EXPECT_EQ(redactedUrl("http://127.0.0.1:28100"), "http://127.0.0.1:28100");
}

}  // namespace
}  // namespace mirel::llm
