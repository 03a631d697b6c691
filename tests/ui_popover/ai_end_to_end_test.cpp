// The session menu's "Generate All" > "Detailed" through the real
// language-model service, with the external provider on a loopback server
// that answers the model list and one combined chat completion.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai_fixture.h"
#include "common/settings_keys.h"
#include "llm/llm_generation_service.h"
#include "llm/llm_service.h"
#include "support_http/loopback_http_server.h"

namespace mirel::ui::popover {
namespace {

namespace keys = common::keys;

TEST(AiEndToEnd, GenerateAllDetailedWritesTheFourAndShowsThemAtOnce) {
  test::ScopedEnv offline("HF_HUB_OFFLINE", "1");
  // Declared before the fixture, so it is still listening while the fixture and its tasks are
  // taken down.
  test::LoopbackHttpServer server;
  server.route("GET", "/v1/models", [](const test::HttpRequest&, test::HttpResponder& out) {
    out.send(200, R"({"object":"list","data":[{"id":"m","object":"model"}]})", {{"Content-Type", "application/json"}});
  });
  // The model's reply is itself JSON text. The \n in the raw string is two characters here and
  // becomes a line break only when that text is parsed, which is what the summary checks below
  // expect.
  const std::string answer =
      R"({"title": "Budget Review", "summary": "- Budget approved\n- Launch in May", "tags": ["budget", "launch"], )"
      R"("sentiment": {"Speaker 1": "Positive"}})";
  server.route("POST", "/v1/chat/completions", [&](const test::HttpRequest&, test::HttpResponder& out) {
    // `answer` goes in as a string value, so dump() escapes it and the client has to parse twice:
    // the envelope first, then the content. The extra braces around the choice make an array with
    // one object.
    nlohmann::json body = {{"id", "chatcmpl-1"},
                           {"object", "chat.completion"},
                           {"choices", {{{"index", 0},
                                         {"message", {{"role", "assistant"}, {"content", answer}}},
                                         {"finish_reason", "stop"}}}}};
    out.send(200, body.dump(), {{"Content-Type", "application/json"}});
  });

  test::AiFixture f;
  f.settings->setString(keys::llmProvider, "external");
  f.settings->setString(keys::externalLLMURL, server.url());
  f.settings->setString(keys::externalLLMModel, "m");
  auto llm = std::make_shared<llm::LLMService>(llm::LLMService::Dependencies{f.settings.get(), nullptr, &f.queue});
  // The scripted service is not wanted here. The fixture's destructor allows for it being gone.
  f.service.reset();
  auto base = f.configure;
  // The copied step runs first and fills in everything else, including an empty `generation`; the
  // next line then puts the real service in its place. The other order would lose it.
  f.configure = [&, base](MenuBarViewModel::Dependencies& d) {
    base(d);
    d.generation = std::make_shared<llm::LLMGenerationService>(llm);
  };
  const auto s = f.withWords("Meeting", 80);
  auto& m = f.build();
  m.setSelectedSession(s);

  const auto items = m.sessionMenu()->build();
  m.sessionMenu()->trigger("generateAll:detailed");
  // The flag is up as soon as the trigger returns, before the main queue has run.
  EXPECT_TRUE(m.isGeneratingAll());
  ASSERT_TRUE(f.settled());

  ASSERT_TRUE(m.selectedSession());
  const auto& shown = *m.selectedSession();
  EXPECT_EQ(shown.name, "Budget Review");
  EXPECT_EQ(shown.summary, "- Budget approved\n- Launch in May");
  EXPECT_EQ(shown.tags, (std::set<std::string>{"budget", "launch"}));
  // The server said "Positive"; the label is kept in lower case.
  EXPECT_EQ(shown.speakerSentiments, (std::map<std::string, std::string>{{"Speaker 1", "positive"}}));
  EXPECT_EQ(m.summaryTab()->summaryText(), "- Budget approved\n- Launch in May");
  // Read back from the store, so the result is shown to be saved and not just displayed.
  const auto stored = *f.store->loadSession(s.id);
  EXPECT_EQ(stored.name, "Budget Review");
  EXPECT_EQ(stored.tags, shown.tags);
  // One combined chat request went out.
  bool chatted = false;
  for (const auto& r : server.requests()) chatted = chatted || r == "/v1/chat/completions";
  EXPECT_TRUE(chatted);
}

}  // namespace
}  // namespace mirel::ui::popover
