// The adapter over the real engine: tiny random-weight models in the
// catalogue's folders, real loads and real transcriptions.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "text/unicode_text.h"
#include "support/tiny_whisper.h"
#include "whisper_fixture.h"

namespace mirel::transcription {
namespace {

using testing_support::Gate;
using testing_support::WhisperFixture;
using Kind = TranscriptionEngineState::Kind;
namespace keys = common::keys;
namespace fs = std::filesystem;

// Tests hand countingBuilder() to makeService, so the fixture's script_ plays no part here and
// builds_ stands in for its build count. The catalogue, queue, settings and pause clock still come
// from the fixture.
class WhisperEngineTest : public WhisperFixture {
 protected:
  void SetUp() override {
    writeModel(whisperModels() / "base", 1);
    writeModel(whisperModels() / "small", 2);
  }
  static void writeModel(const fs::path& folder, std::uint64_t seed) {
    test::TinyWhisperOptions spec;
    spec.seed = seed;
    test::writeTinyWhisper(folder, spec);
  }
  // The real engine, with its builds counted (and held at `gate` when set).
  WhisperPipelineBuilder countingBuilder() {
    // gate_ is read when a build runs, not when the builder is made. Counting comes before the
    // gate, so a test can see builds_ reach 1 while that build is still held.
    return [this](const fs::path& folder) {
      builds_.fetch_add(1);
      if (gate_) gate_->pass();
      return loadWhisperPipeline(folder);
    };
  }
  // The fixed seed gives the same samples on each call. Whisper audio is 16 kHz, so 16000 samples
  // make one second.
  std::vector<float> noise(std::size_t n) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-0.1f, 0.1f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
  }

  // Atomic because builds run on pool threads while the test thread polls the count.
  std::atomic<int> builds_{0};
  std::shared_ptr<Gate> gate_;
};

TEST_F(WhisperEngineTest, WithoutSettingBaseIsLoadedAndTranscribes) {
  auto s = makeService(std::nullopt, countingBuilder());
  // The load runs on a pool thread because failureOf turns the main queue on this one. A load
  // waiting here for the queue would block the thread that has to turn it.
  EXPECT_EQ(failureOf(onPool([&] { s->ensureModelLoaded(); })), "<no error>");
  EXPECT_EQ(s->loadedModelId(), "base");
  EXPECT_EQ(builds_.load(), 1);
  EXPECT_EQ(takeStates(), (std::vector<Kind>{Kind::loading, Kind::ready}));

  // Random weights produce arbitrary text; what matters is that it is ours, trimmed.
  std::vector<std::string> partials;
  s->setPartialResultCallback([&](const std::string& t) { partials.push_back(t); });
  const auto samples = noise(16000);
  const std::string text = await(onPool([&] { return s->transcribe(samples); }));
  EXPECT_EQ(text, text::trimmed(text));
  // A partial result is reported once for non-empty text and not at all for empty text, so either
  // outcome of the random weights passes.
  EXPECT_EQ(partials.size(), text.empty() ? 0u : 1u);
  EXPECT_EQ(builds_.load(), 1);
}

TEST_F(WhisperEngineTest, TwoTranscriptionsIssuedTogetherBuildOnce) {
  gate_ = std::make_shared<Gate>();
  auto s = makeService(std::nullopt, countingBuilder());
  const auto samples = noise(8000);
  auto first = onPool([&] { return s->transcribe(samples); });
  ASSERT_TRUE(pumpUntil([&] { return builds_.load() == 1; }));
  gate_->waitForArrivals(1);
  auto second = onPool([&] { return s->transcribe(samples); });
  // A recorded pause shows that the second call is waiting for the first load. Opening the gate
  // sooner could let it find a finished model, and the test would no longer cover the wait.
  ASSERT_TRUE(pumpUntil([&] { return !clock_.pauses().empty(); }));
  gate_->open();
  const std::string a = await(first);
  const std::string b = await(second);
  // Random weights fall back to sampled decoding, so the texts may differ.
  EXPECT_EQ(a, text::trimmed(a));
  EXPECT_EQ(b, text::trimmed(b));
  EXPECT_EQ(builds_.load(), 1);
  // One loading state for the single build, then one ready for each transcription.
  EXPECT_EQ(takeStates(), (std::vector<Kind>{Kind::loading, Kind::ready, Kind::ready}));
}

TEST_F(WhisperEngineTest, SwitchingFromBaseToSmallAnnouncesEachStep) {
  settings_.setString(keys::selectedModel, "base");
  auto s = makeService(std::nullopt, countingBuilder());
  ASSERT_EQ(failureOf(onPool([&] { s->ensureModelLoaded(); })), "<no error>");
  takeStates();
  ASSERT_EQ(failureOf(onPool([&] { s->ensureModelLoaded(); })), "<no error>");
  EXPECT_EQ(takeStates(), (std::vector<Kind>{Kind::ready}));
  EXPECT_EQ(builds_.load(), 1);

  settings_.setString(keys::selectedModel, "small");
  ASSERT_EQ(failureOf(onPool([&] { s->ensureModelLoaded(); })), "<no error>");
  EXPECT_EQ(takeStates(), (std::vector<Kind>{Kind::notReady, Kind::loading, Kind::ready}));
  EXPECT_EQ(s->loadedModelId(), "small");
  EXPECT_EQ(builds_.load(), 2);
}

TEST_F(WhisperEngineTest, ACustomModelLoadsUntilItIsDeletedThenBaseTakesOver) {
  const fs::path customFolder = home_.root() / "my-model";
  writeModel(customFolder, 3);
  models_->addCustomModel("Mine", customFolder.string());
  const auto custom = models_->loadCustomModels();
  ASSERT_EQ(custom.size(), 1u);
  const std::string id = custom[0].id;

  // Three different ids tell the sources apart: the override is the custom model, the setting is
  // small and the fallback is base.
  settings_.setString(keys::selectedModel, "small");
  {
    auto s = makeService(id, countingBuilder());
    ASSERT_EQ(failureOf(onPool([&] { s->ensureModelLoaded(); })), "<no error>");
    EXPECT_EQ(s->loadedModelId(), id);
  }
  models_->deleteCustomModel(id);
  {
    auto job = makeService(id, countingBuilder());
    ASSERT_EQ(failureOf(onPool([&] { job->ensureModelLoaded(); })), "<no error>");
    EXPECT_EQ(job->loadedModelId(), "base");
    EXPECT_EQ(settings_.string(keys::selectedModel), "small") << "a fixed model never changes the selection";
  }
  // Now the setting itself names the deleted model and there is no override, so the fallback also
  // rewrites the setting to base.
  settings_.setString(keys::selectedModel, id);
  {
    auto app = makeService(std::nullopt, countingBuilder());
    ASSERT_EQ(failureOf(onPool([&] { app->ensureModelLoaded(); })), "<no error>");
    EXPECT_EQ(app->loadedModelId(), "base");
    EXPECT_EQ(settings_.string(keys::selectedModel), "base");
  }
}

TEST_F(WhisperEngineTest, AVocabularyPromptReachesTheRealTokenizer) {
  auto s = makeService(std::nullopt, countingBuilder());
  s->setVocabularyPrompt("the world\n  hello  \n\n");
  s->setVocabularyTemperature(0.2f);
  const auto samples = noise(4000);
  const std::string text = await(onPool([&] { return s->transcribe(samples); }));
  EXPECT_EQ(text, text::trimmed(text));

  // Loaded directly, outside the adapter, to inspect the tokens. The tokenizer is a raw pointer
  // obtained from the pipeline, so the pipeline stays in scope while it is used.
  const auto pipeline = loadWhisperPipeline(whisperModels() / "base");
  const auto* tokenizer = pipeline->tokenizer();
  ASSERT_NE(tokenizer, nullptr);
  const auto tokens = vocabularyPromptTokens("the world\n  hello  \n\n", tokenizer);
  ASSERT_FALSE(tokens.empty());
  for (int id : tokens) EXPECT_LT(id, tokenizer->firstSpecialId());
}

}  // namespace
}  // namespace mirel::transcription
