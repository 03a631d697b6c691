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
using namespace std::chrono_literals;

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

// At quit the load's stop is requested and the main loop may have ended: a
// wait for the catalogue's answer ends on the stop alone, with no more turns
// of the main queue.
class StopDuringDownloadTest : public WhisperDownloadTest {
 protected:
  void expectTheStopEndsTheWait(const std::function<void(std::stop_token)>& wait) {
    hub_.setFileBehaviour("mlx-community/whisper-base-mlx", "weights.safetensors", FakeHub::Behaviour::hold);
    std::stop_source quit;
    auto waiting = onPool([&wait, stop = quit.get_token()] { wait(stop); });
    ASSERT_TRUE(pumpUntil([&] {
      for (const auto& r : hub_.fileRequests()) {
        if (r.ends_with("/weights.safetensors")) return true;
      }
      return false;
    }));
    quit.request_stop();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!waiting.isDone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    const bool ended = waiting.isDone();
    EXPECT_TRUE(ended) << "still waiting for the main queue";
    hub_.release();  // a hung wait ends this way, so the test fails instead of hanging
    EXPECT_EQ(failureOf(waiting), "<cancelled>");
  }
};

TEST_F(StopDuringDownloadTest, TheAdaptersLoad) {
  auto s = makeService();
  expectTheStopEndsTheWait([&](std::stop_token stop) { s->ensureModelLoaded(stop); });
  EXPECT_FALSE(s->isLoading());
  EXPECT_FALSE(s->hasPipeline());
  EXPECT_EQ(script_->buildCount(), 0);
}

TEST_F(StopDuringDownloadTest, TheCataloguesBlockingCall) {
  expectTheStopEndsTheWait([&](std::stop_token stop) { (void)models_->ensureModelDownloadedBlocking("base", stop); });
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
