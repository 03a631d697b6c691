// The service against the real embedded server (Beast, the completions
// handler) with a scripted model pool behind it, started through the
// manager as the application starts it.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "base/manual_main_queue.h"
#include "common/llm_server_port.h"
#include "common/settings_keys.h"
#include "llm/llm_metadata_generator.h"
#include "llm/llm_server_manager.h"
#include "llm/llm_service.h"
#include "llm/llm_test_support.h"
#include "server/fake_model_pool.h"
#include "server/server_manager.h"
#include "support/temp_env.h"

namespace mirel::llm {
namespace {

// The embedded server behind the manager interface, on the built-in port.
class ServerBackedManager final : public LLMServerManager {
 public:
  explicit ServerBackedManager(std::shared_ptr<ChatModelPool> pool) : pool_(std::move(pool)) {}
  ~ServerBackedManager() override { stop(); }

  void start() override {
    std::lock_guard lock(mutex_);
    if (server_ && server_->isRunning()) return;
    server_ = std::make_unique<server::ServerManager>("127.0.0.1", common::llmServerPort(), pool_);
    server_->startInBackground();
  }
  int port() const override { return common::llmServerPort(); }
  bool isRunning() const override {
    std::lock_guard lock(mutex_);
    return server_ && server_->isRunning();
  }
  void preloadSelectedModel() override {}
  void stop() override {
    std::lock_guard lock(mutex_);
    if (server_) server_->stop();
  }

 private:
  std::shared_ptr<ChatModelPool> pool_;
  mutable std::mutex mutex_;
  std::unique_ptr<server::ServerManager> server_;
};

TEST(LLMServiceOnTheEmbeddedServer, AvailabilityAndCombinedAnswer) {
  test::IsolatedHome home;
  test::ScopedEnv port{"MIREL_LLM_PORT",
                       test::LoopbackHttpServer::closedPortUrl().substr(std::string("http://127.0.0.1:").size())};
  test::ScopedEnv proxy{"http_proxy", std::nullopt};
  base::SettingsStore store(home.configHome() / "Mirel" / "settings.json");
  common::registerDefaultSettings(store);
  base::ManualMainQueue queue;

  auto pool = std::make_shared<test::FakeModelPool>();
  test::FakeModelPool::Script script;
  script.pieces = {R"({"reasoning": "short", "title": "Weekly Sync", )",
                   R"("summary": "- Budget approved\n- Launch in May", "tags": ["planning", "Budget"], )",
                   R"("sentiment": {"Ann": "Positive", "Bob": "neutral"}})"};
  pool->setScript(script);
  auto manager = std::make_shared<ServerBackedManager>(pool);
  auto service = std::make_shared<LLMService>(LLMService::Dependencies{&store, manager, &queue});

  EXPECT_TRUE(test::runWithMainQueue<bool>(queue, [&] { return service->checkAvailability(); }));
  EXPECT_TRUE(manager->isRunning());

  const CombinedResult expected{"Weekly Sync", "- Budget approved\n- Launch in May", {"planning", "budget"},
                                {{"Ann", "positive"}, {"Bob", "neutral"}}};
  EXPECT_EQ(service->generateAll("Ann: the budget is approved. Bob: launch in May."), expected);
  ASSERT_EQ(pool->calls().size(), 1u);
  EXPECT_EQ(pool->calls()[0].model, "qwen3");
  EXPECT_EQ(pool->calls()[0].maxTokens, 32768);
  ASSERT_EQ(pool->calls()[0].messages.size(), 2u);
  EXPECT_TRUE(pool->calls()[0].messages[1].content.ends_with("Bob: launch in May."));

  // The same through the seam re-transcription and the post-processor use.
  LLMMetadataGenerator generator(service);
  EXPECT_TRUE(test::runWithMainQueue<bool>(queue, [&] { return generator.checkAvailability(); }));
  const auto answers =
      generator.generateAll("Ann: the budget is approved.", common::Constants::SummaryDetailLevel::basic, std::nullopt);
  EXPECT_EQ(answers.title, expected.title);
  EXPECT_EQ(answers.summary, expected.summary);
  EXPECT_EQ(answers.tags, expected.tags);
  EXPECT_EQ(answers.sentiments, expected.sentiment);
  manager->stop();
}

}  // namespace
}  // namespace mirel::llm
