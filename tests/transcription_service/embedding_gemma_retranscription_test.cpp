// Re-transcription with the EmbeddingGemma engine (over scripted Core ML
// models): one pass over the whole recording, the engine's timed segments
// stored as they are.
#include <gtest/gtest.h>

#include "embedding_gemma/eg_fixtures.h"
#include "retranscription_fixture.h"
#include "transcription/embedding_gemma/embedding_gemma_service.h"

namespace mirel::transcription {
namespace {

using namespace eg_test;
using testing_support::RetranscriptionFixture;

// Swaps the base fixture's catalogue for one that offers this engine, and registers a builder that
// runs the real service on scripted models.
class EmbeddingGemmaRetranscriptionTest : public RetranscriptionFixture {
 protected:
  void SetUp() override {
    std::set<int> used;
    // Token ids 100 to 109 are the ones the written model folder knows; the test's script stays
    // within them.
    for (int id = 100; id < 110; ++id) used.insert(id);
    writeModelFolder(modelDir_.path(), {}, used);
    installScriptedModels(*runtime_, script_);
    // A catalogue that lists the row, as where a runtime exists.
    models_.reset();
    ModelManager::Dependencies d;
    d.mainQueue = &queue_;
    d.eventBus = &bus_;
    d.settings = &settings_;
    d.taskPool = &pool_;
    d.embeddingGemmaSupported = true;
    d.embeddingGemmaInstalled = [](const fs::path&) { return true; };
    models_ = std::make_unique<ModelManager>(d);
    // Each engine built shares the fixture's runtime, so the test can count model calls after the
    // job.
    engines_.setBuilder(TranscriptionEngineType::embeddingGemma, [this](const std::string&) {
      EmbeddingGemmaService::Dependencies deps;
      deps.runtime = runtime_;
      deps.ensureModels = [folder = modelDir_.path()](std::stop_token) { return folder; };
      return std::make_shared<EmbeddingGemmaService>(deps);
    });
    // Built again, and last, because a service takes the catalogue's plain pointer when it is made
    // and the earlier catalogue is gone.
    service_ = std::make_unique<TranscriptionService>(serviceDependencies());
  }

  test::TempDir modelDir_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  std::shared_ptr<TokenScript> script_ = std::make_shared<TokenScript>();
};

TEST_F(EmbeddingGemmaRetranscriptionTest, TheEnginesSegmentsAreStored) {
  // One entry per 0.04 s step, -1 where nothing is said. Entries 0 and 2 give a segment from 0 to
  // 3 * 0.04 = 0.12 s; after the gap, entry 30 gives one from 30 * 0.04 = 1.2 to 1.24 s.
  std::vector<int> tokens(500, -1);
  tokens[0] = 100;
  tokens[2] = 101;
  tokens[30] = 102;
  script_->windows.push_back(tokens);
  const auto id = makeSession(32000);
  service_->retranscribe(id, "embedding-gemma");
  ASSERT_TRUE(runToEnd());
  EXPECT_EQ(texts(id), (std::vector<std::string>{"W100 w101", "w102"}));
  const auto spans = times(id);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_NEAR(spans[0].first, 0.0, 1e-9);
  EXPECT_NEAR(spans[0].second, 0.12, 1e-9);
  EXPECT_NEAR(spans[1].first, 1.2, 1e-9);
  EXPECT_NEAR(spans[1].second, 1.24, 1e-9);
  EXPECT_EQ(sessionOf(id).transcriptionModel, "embedding-gemma");
  EXPECT_EQ(runtime_->calls(kReader), 1) << "one window for the whole recording";
}

}  // namespace
}  // namespace mirel::transcription
