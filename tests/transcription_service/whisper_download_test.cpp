// The adapter against the catalogue while a download is in flight from the
// loopback hub.
#include <gtest/gtest.h>

#include "support_hub/fake_hub.h"
#include "whisper_fixture.h"

namespace mirel::transcription {
namespace {

using testing_support::WhisperFixture;
using test::FakeHub;
namespace fs = std::filesystem;

class WhisperDownloadTest : public WhisperFixture {
 protected:
  void SetUp() override {
    hub_.addRepo("mlx-community/whisper-base-mlx", {{"config.json", "{}"}, {"weights.safetensors", "weights"}});
    hub_.addRepo("openai/whisper-base", {{"tokenizer.json", "{}"}});
    rebuildCatalogue();
  }
  FakeHub hub_;
  test::ScopedEnv endpoint_{"HF_ENDPOINT", hub_.url()};
};

TEST_F(WhisperDownloadTest, UnloadWhileTheModelDownloadsCancelsThePendingLoad) {
  hub_.setFileBehaviour("mlx-community/whisper-base-mlx", "weights.safetensors", FakeHub::Behaviour::hold);
  auto s = makeService();
  auto loading = onPool([&] { s->ensureModelLoaded(); });
  // The catalogue starts the transfer from the main queue.
  ASSERT_TRUE(pumpUntil([&] {
    for (const auto& r : hub_.fileRequests()) {
      if (r.ends_with("/weights.safetensors")) return true;
    }
    return false;
  }));
  EXPECT_TRUE(s->isLoading());

  s->unloadModel();  // runs while the load waits for the catalogue
  hub_.release();
  EXPECT_EQ(failureOf(loading), "<cancelled>");

  EXPECT_FALSE(s->isLoading());
  EXPECT_FALSE(s->hasPipeline());
  EXPECT_FALSE(s->isReady());
  EXPECT_EQ(script_->buildCount(), 0);
  EXPECT_EQ(takeStates(), (std::vector<Kind>{Kind::notReady}));
  const auto& entries = models_->models();
  auto base = std::find_if(entries.begin(), entries.end(), [](const auto& m) { return m.id == "base"; });
  ASSERT_NE(base, entries.end());
  EXPECT_TRUE(base->isDownloaded) << "the download itself finished";
  EXPECT_TRUE(fs::exists(whisperModels() / "base" / "weights.safetensors"));
}

TEST_F(WhisperDownloadTest, ADownloadFailurePassesThroughUnchanged) {
  hub_.setRepoStatus("mlx-community/whisper-base-mlx", 500);
  auto s = makeService();
  const std::string error = failureOf(onPool([&] { s->ensureModelLoaded(); }));
  EXPECT_NE(error, "<no error>");
  EXPECT_NE(error, "<cancelled>");
  EXPECT_FALSE(s->isLoading());
  EXPECT_TRUE(takeStates().empty()) << "a failed load announces nothing";
  EXPECT_EQ(script_->buildCount(), 0);
}

}  // namespace
}  // namespace mirel::transcription
