// Preparing the speaker models from the loopback model hub: the notices, the
// files and licences in the data folder, one preparation at a time, and
// downloads with other bytes refused.
#include <gtest/gtest.h>

#include <future>

#include "base/event_bus.h"
#include "base/hashing.h"
#include "base/manual_main_queue.h"
#include "base/paths.h"
#include "base/settings_store.h"
#include "common/constants.h"
#include "speaker_models.h"
#include "speakers/sherpa_toolkit.h"
#include "speakers/toolkit_diarization_service.h"
#include "support/temp_env.h"
#include "support_hub/fake_hub.h"

namespace mirel::speakers::test {
namespace {

namespace fs = std::filesystem;
using Phase = DiarizationDownloadState::Phase;
using Kind = SpeakerDiarizationService::State::Kind;

constexpr const char* kSegmentationRepo = "test-org/segmentation";
constexpr const char* kEmbeddingRepo = "test-org/embeddings";

// Each test gets its own home, hub, settings and bus. The expected commits and hashes are taken
// from the freshly generated models, so nothing depends on fixed model bytes.
class SpeakerModelsDownloadTest : public ::testing::Test {
 protected:
  SpeakerModelsDownloadTest() {
    mirel::test::writeToneModels(generated.path());
    segmentation = mirel::test::readFile(generated.path() / "segmentation.onnx");
    embedding = mirel::test::readFile(generated.path() / "embedding.onnx");
    hub.addRepo(kSegmentationRepo, {{"model.onnx", segmentation}});
    hub.addRepo(kEmbeddingRepo, {{"voices/tone.onnx", embedding}});
    // Repository, commit, path in the repository, hash, size and local name. The embedding's local
    // name differs from its path, so a mix-up of the two would show.
    files = {
        {kSegmentationRepo, hub.commitOf(kSegmentationRepo), "model.onnx", base::sha256Hex(segmentation),
         segmentation.size(), "segmentation.onnx"},
        {kEmbeddingRepo, hub.commitOf(kEmbeddingRepo), "voices/tone.onnx", base::sha256Hex(embedding), embedding.size(),
         "embedding.onnx"},
    };
    observer = bus.addObserver(common::Constants::diarizationDownloadStateDidChange, [this](const base::Event& e) {
      if (auto* s = e.objectAs<DiarizationDownloadState>()) posted.push_back(*s);
    });
  }
  // The observer captures this, so it is removed before the members it writes to are destroyed.
  ~SpeakerModelsDownloadTest() override { bus.removeObserver(observer); }

  // Each call builds a fresh service and toolkit over the same settings, bus and data folder, as a
  // restarted program would find them.
  std::unique_ptr<ToolkitDiarizationService> makeService() {
    SherpaToolkitOptions options;
    options.files = files;
    options.hub.endpoint = hub.url();
    options.numThreads = 1;
    ToolkitDiarizationService::Dependencies deps;
    deps.toolkit = makeSherpaToolkit(options);
    deps.settings = &settings;
    deps.bus = &bus;
    deps.queue = &queue;
    deps.print = [](std::string_view) {};
    return std::make_unique<ToolkitDiarizationService>(std::move(deps));
  }

  fs::path modelFolder() const { return *base::paths::applicationDataDirectory() / "models" / "speaker-diarization"; }

  // Declared first, so the home is isolated before the other members are built and restored after
  // they are gone.
  mirel::test::IsolatedHome home;
  mirel::test::TempDir generated;
  std::string segmentation, embedding;
  mirel::test::FakeHub hub;
  std::vector<SpeakerModelFile> files;
  base::SettingsStore settings{std::nullopt};
  base::EventBus bus;
  base::ManualMainQueue queue;
  base::ObserverToken observer;
  std::vector<DiarizationDownloadState> posted;
};

TEST_F(SpeakerModelsDownloadTest, AbsentModelsAreDownloadedVerifiedAndAnnounced) {
  auto service = makeService();
  service->prepareModels();
  // The notices wait in the queue while the models are prepared; without this call the list would
  // still be empty.
  queue.runPending();
  const std::vector<DiarizationDownloadState> expected = {
      {0.0, "Downloading speaker detection models...", Phase::started, std::nullopt, false},
      {0.5, "Downloading speaker detection models...", Phase::progress, std::nullopt, false},
      {1.0, "Speaker detection models ready", Phase::finished, std::nullopt, false},
  };
  EXPECT_EQ(posted, expected);
  EXPECT_EQ(service->state().kind, Kind::ready);
  EXPECT_EQ(mirel::test::readFile(modelFolder() / "segmentation.onnx"), segmentation);
  EXPECT_EQ(mirel::test::readFile(modelFolder() / "embedding.onnx"), embedding);
  for (const char* doc : {"Diarization-NOTICE.txt", "Diarization-CC-BY-4.0.txt", "Diarization-README.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(modelFolder() / "ModelLicenses" / doc)) << doc;
  }
  EXPECT_EQ(hub.fileRequests().size(), 2u);
  // Ready must mean usable: five seconds of a tone run through the downloaded models and yield a
  // speaker.
  EXPECT_TRUE(service->diarizeRealtimeChunk(mirel::test::tone(mirel::test::kToneA, 5.0), 0).has_value());

  // Present models: a new service posts nothing and fetches nothing.
  posted.clear();
  hub.clearRequests();
  // The new service has no memory of the first one, so it can only learn from the files on disk
  // that nothing needs fetching.
  auto again = makeService();
  again->prepareModels();
  queue.runPending();
  EXPECT_TRUE(posted.empty());
  EXPECT_TRUE(hub.fileRequests().empty());
  EXPECT_EQ(again->state().kind, Kind::ready);
}

TEST_F(SpeakerModelsDownloadTest, ASecondCallDuringTheDownloadReturnsAfterTheFirst) {
  hub.setFileBehaviour(kEmbeddingRepo, "voices/tone.onnx", mirel::test::FakeHub::Behaviour::hold);
  auto service = makeService();
  auto first = std::async(std::launch::async, [&] { service->prepareModels(); });
  // The first call is now certainly inside the download. Without this wait the second call could
  // arrive first and the test would prove nothing.
  hub.waitForRequest("voices/tone.onnx");
  EXPECT_EQ(service->state().kind, Kind::loading);
  auto second = std::async(std::launch::async, [&] { service->prepareModels(); });
  // A timeout is the wanted answer: the second call has neither returned early nor failed.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // The release must come before the gets, which would otherwise wait for a download that never
  // ends.
  hub.release();
  first.get();
  second.get();
  EXPECT_EQ(service->state().kind, Kind::ready);
  // Two requests for two files, although two calls asked for them.
  EXPECT_EQ(hub.fileRequests().size(), 2u);
}

TEST_F(SpeakerModelsDownloadTest, ADownloadWithOtherBytesIsFetchedOnceMoreThenFails) {
  std::string wrong = embedding;
  // One byte changes and the size stays the same, so a check of the length alone would accept the
  // file. The expected hash in the file list is still that of the right bytes.
  wrong[wrong.size() / 2] ^= 0x55;
  hub.addRepo(kEmbeddingRepo, {{"voices/tone.onnx", wrong}});
  auto service = makeService();
  EXPECT_ANY_THROW(service->prepareModels());
  queue.runPending();
  // Started, progress and then failed, which takes the place of the finished notice.
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted.back().phase, Phase::failed);
  EXPECT_EQ(posted.back().status, "Failed to download speaker detection models");
  ASSERT_TRUE(posted.back().errorDescription);
  EXPECT_EQ(service->state().kind, Kind::error);
  EXPECT_EQ(service->state().message, *posted.back().errorDescription);
  std::size_t embeddingRequests = 0;
  for (const auto& r : hub.fileRequests()) embeddingRequests += r.find("voices/tone.onnx") != std::string::npos;
  // The first attempt and one repeat; a third would ask the hub again for bytes already refused
  // twice.
  EXPECT_EQ(embeddingRequests, 2u);
  // The refused bytes must not stay under the final name, where the next start could take them for
  // a present model.
  EXPECT_FALSE(fs::exists(modelFolder() / "embedding.onnx"));
  EXPECT_THROW(service->diarize(mirel::test::tone(mirel::test::kToneA, 2.0)), DiarizationError);
}

}  // namespace
}  // namespace mirel::speakers::test
