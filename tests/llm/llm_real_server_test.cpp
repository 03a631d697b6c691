// The service against the real embedded server (Beast, the completions
// handler) with a scripted model pool behind it, started by the service
// through the application's own server manager.
#include <gtest/gtest.h>

#include <memory>

#include "base/manual_main_queue.h"
#include "common/llm_server_port.h"
#include "common/settings_keys.h"
#include "llm/generation_request.h"
#include "llm/llm_metadata_generator.h"
#include "llm/llm_server_manager.h"
#include "llm/llm_service.h"
#include "llm/llm_test_support.h"
#include "server/fake_model_pool.h"
#include "server/embedded_server_manager.h"
#include "support/temp_env.h"

namespace mirel::llm {
namespace {

// Runs one combined request through the real HTTP path: the service finds the server down, has the
// manager start it by way of the main queue, then posts the prompt, and the scripted pool supplies
// the answer. The same calls are then repeated through LLMMetadataGenerator, which must give equal
// values. The availability check has to come first, because generateAll does not start the server
// here.
TEST(LLMServiceOnTheEmbeddedServer, AvailabilityAndCombinedAnswer) {
  test::IsolatedHome home;
  // Cuts the address down to its port. It must be set before llmServerPort() is read below, so
  // that manager and service agree on the port.
  test::ScopedEnv port{"MIREL_LLM_PORT",
                       test::LoopbackHttpServer::closedPortUrl().substr(std::string("http://127.0.0.1:").size())};
  test::ScopedEnv proxy{"http_proxy", std::nullopt};
  base::SettingsStore store(home.configHome() / "Mirel" / "settings.json");
  common::registerDefaultSettings(store);
  base::ManualMainQueue queue;

  auto pool = std::make_shared<test::FakeModelPool>();
  test::FakeModelPool::Script script;
  // The pieces are cut inside the JSON object, so the answer can be parsed only once they are
  // joined in order.
  script.pieces = {R"({"reasoning": "short", "title": "Weekly Sync", )",
                   R"("summary": "- Budget approved\n- Launch in May", "tags": ["planning", "Budget"], )",
                   R"("sentiment": {"Ann": "Positive", "Bob": "neutral"}})"};
  pool->setScript(script);
  // The application's own manager of the embedded server, on the built-in port.
  auto manager = server::makeEmbeddedServerManager(pool, "127.0.0.1", common::llmServerPort());
  auto service = std::make_shared<LLMService>(LLMService::Dependencies{&store, manager, &queue});

  // The start of the server is queued for the main thread, so the queue has to be run while the
  // check waits for it.
  EXPECT_TRUE(test::runWithMainQueue<bool>(queue, [&] { return service->checkAvailability(); }));
  EXPECT_TRUE(manager->isRunning());

  // Not a copy of the script: "Budget" and "Positive" come back in lower case.
  const CombinedResult expected{"Weekly Sync", "- Budget approved\n- Launch in May", {"planning", "budget"},
                                {{"Ann", "positive"}, {"Bob", "neutral"}}};
  EXPECT_EQ(service->generateAll("Ann: the budget is approved. Bob: launch in May."), expected);
  // The health probes did not reach the pool; the one call is the generation.
  ASSERT_EQ(pool->calls().size(), 1u);
  EXPECT_EQ(pool->calls()[0].model, "qwen3");
  EXPECT_EQ(pool->calls()[0].maxTokens, answerTokenLimit(GenerationOperation::combined));
  ASSERT_EQ(pool->calls()[0].messages.size(), 2u);
  // The system prompt is message 0; the user prompt, with the transcript at its end, is message 1.
  EXPECT_TRUE(pool->calls()[0].messages[1].content.ends_with("Bob: launch in May."));

  // The same through the seam re-transcription and the post-processor use.
  LLMMetadataGenerator generator(service);
  EXPECT_TRUE(test::runWithMainQueue<bool>(queue, [&] { return generator.checkAvailability(); }));
  const auto answers =
      generator.generateAll("Ann: the budget is approved.", common::Constants::SummaryDetailLevel::basic, std::nullopt);
  EXPECT_EQ(answers.title, expected.title);
  EXPECT_EQ(answers.summary, expected.summary);
  EXPECT_EQ(answers.tags, expected.tags);
  // The generator's answer type is a different one, so its fields are compared one by one.
  EXPECT_EQ(answers.sentiments, expected.sentiment);
  manager->stop();
}

}  // namespace
}  // namespace mirel::llm
