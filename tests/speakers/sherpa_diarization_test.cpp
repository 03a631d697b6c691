// sherpa-onnx for real on the tone models: two tones are two speakers,
// offline and live, and a voice sample gives a stable embedding.
#include <gtest/gtest.h>

#include <set>

#include "base/event_bus.h"
#include "base/hashing.h"
#include "base/logging.h"
#include "base/manual_main_queue.h"
#include "base/settings_store.h"
#include "common/settings_keys.h"
#include "speaker_models.h"
#include "speakers/sherpa_toolkit.h"
#include "speakers/speaker_matching.h"
#include "speakers/toolkit_diarization_service.h"
#include "support/temp_env.h"

namespace mirel::speakers::test {
namespace {

namespace fs = std::filesystem;
using mirel::test::kToneA;
using mirel::test::kToneB;
using mirel::test::tone;
using mirel::test::tones;

// The generated models, their digests as the pinned table, and no hub: the
// files are in place, so nothing is fetched.
class SherpaDiarizationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    models = new mirel::test::TempDir;
    mirel::test::writeToneModels(models->path());
  }
  static void TearDownTestSuite() {
    delete models;
    models = nullptr;
  }

  SherpaDiarizationTest() {
    fs::create_directories(folder);
    for (const char* name : {"segmentation.onnx", "embedding.onnx"}) fs::copy_file(models->path() / name, folder / name);
    SherpaToolkitOptions options;
    options.folder = folder;
    options.hub.endpoint = "http://127.0.0.1:9";
    options.numThreads = 2;
    for (const char* name : {"segmentation.onnx", "embedding.onnx"}) {
      options.files.push_back({"test/models", "0000000000000000000000000000000000000000", name,
                               base::sha256HexOfFile(folder / name), 0, name});
    }
    ToolkitDiarizationService::Dependencies deps;
    deps.toolkit = makeSherpaToolkit(options);
    deps.settings = &settings;
    deps.bus = &bus;
    deps.queue = &queue;
    deps.print = [](std::string_view) {};
    service = std::make_unique<ToolkitDiarizationService>(std::move(deps));
  }

  static mirel::test::TempDir* models;
  mirel::test::TempDir dir;
  fs::path folder = dir.path() / "speaker-diarization";
  base::SettingsStore settings{std::nullopt};
  base::EventBus bus;
  base::ManualMainQueue queue;
  std::unique_ptr<ToolkitDiarizationService> service;
};

mirel::test::TempDir* SherpaDiarizationTest::models = nullptr;

TEST_F(SherpaDiarizationTest, TwoAlternatingTonesAreTwoSpeakersWithOneEmbeddingEach) {
  const auto audio = tones({kToneA, kToneB, kToneA, kToneB}, 5.0);
  try {
    service->diarize(audio);
    FAIL();
  } catch (const DiarizationError& e) {
    EXPECT_EQ(e.kind(), DiarizationError::Kind::modelsNotLoaded);
  }
  service->prepareModels();
  ASSERT_EQ(service->state().kind, SpeakerDiarizationService::State::Kind::ready);
  const auto first = service->diarize(audio);
  ASSERT_FALSE(first.segments.empty());
  std::map<int, std::set<common::SpeakerId>> idsPerTone;  // 0: A, 1: B
  for (const auto& s : first.segments) {
    EXPECT_GE(s.startTime, 0.0);
    EXPECT_LE(s.endTime, 20.0 + 1e-3);
    EXPECT_LT(s.startTime, s.endTime);
    const double middle = (s.startTime + s.endTime) / 2;
    idsPerTone[int(middle / 5.0) % 2].insert(s.speakerId);
  }
  // Which tone the toolkit numbers first is its own choice.
  ASSERT_EQ(idsPerTone.size(), 2u);
  ASSERT_EQ(idsPerTone[0].size(), 1u);
  ASSERT_EQ(idsPerTone[1].size(), 1u);
  std::set<common::SpeakerId> both = idsPerTone[0];
  both.insert(*idsPerTone[1].begin());
  EXPECT_EQ(both, (std::set<common::SpeakerId>{0, 1}));
  ASSERT_EQ(first.embeddings.size(), 2u);
  EXPECT_GT(cosineDistance(first.embeddings.at(0), first.embeddings.at(1)), 0.9f);

  const auto second = service->diarize(audio);
  EXPECT_EQ(second.embeddings, first.embeddings);
  ASSERT_EQ(second.segments.size(), first.segments.size());
  for (std::size_t i = 0; i < first.segments.size(); ++i) {
    EXPECT_EQ(second.segments[i].speakerId, first.segments[i].speakerId);
  }
}

TEST_F(SherpaDiarizationTest, SpeakerLimitsAreHonouredAndTheLogSaysWhoseClusteringGaveTheCount) {
  // The toolkit takes only an exact count: a result outside the limits is
  // clustered again with the nearest allowed one, and when the toolkit's
  // result is still outside, by our clustering of the segments' embeddings.
  struct Case {
    const char* name;
    std::int64_t minSpeakers, maxSpeakers;
    const char* line;
    std::size_t speakers;
    const char* which;
  };
  const std::vector<Case> cases = {
      // The toolkit asked for one cluster still labels the tones apart; ours
      // joins them.
      {"maximum 1", 0, 1, "Clustering again with 1 speakers (the threshold gave 2)", 1,
       "Speaker count 1 from our clustering of the segments' embeddings"},
      // Two tones asked to be three: the toolkit gives two, ours splits a tone.
      {"minimum 3", 3, 0, "Clustering again with 3 speakers (the threshold gave 2)", 3,
       "Speaker count 3 from our clustering of the segments' embeddings"},
      {"within the limits", 2, 2, nullptr, 2, "Speaker count 2 from the toolkit's clustering"},
      {"a minimum above the maximum wins", 3, 1, "Clustering again with 3 speakers (the threshold gave 2)", 3,
       "Speaker count 3 from our clustering of the segments' embeddings"},
  };
  service->prepareModels();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.setInteger(common::keys::diarizationMinSpeakers, c.minSpeakers);
    settings.setInteger(common::keys::diarizationMaxSpeakers, c.maxSpeakers);
    ToolkitDiarizationService::Dependencies deps;
    SherpaToolkitOptions options;
    options.folder = folder;
    options.numThreads = 2;
    for (const char* name : {"segmentation.onnx", "embedding.onnx"}) {
      options.files.push_back({"test/models", "0000000000000000000000000000000000000000", name,
                               base::sha256HexOfFile(folder / name), 0, name});
    }
    deps.toolkit = makeSherpaToolkit(options);
    deps.settings = &settings;
    deps.bus = &bus;
    deps.queue = &queue;
    deps.print = [](std::string_view) {};
    ToolkitDiarizationService limited(std::move(deps));
    limited.prepareModels();
    base::LogCapture logs;
    const auto result = limited.diarize(tones({kToneA, kToneB}, 5.0));
    EXPECT_FALSE(result.segments.empty());
    EXPECT_EQ(logs.countContaining("Clustering again"), c.line ? 1u : 0u);
    if (c.line) {
      EXPECT_EQ(logs.count(c.line), 1u);
    }
    std::set<common::SpeakerId> ids;
    for (const auto& s : result.segments) ids.insert(s.speakerId);
    EXPECT_EQ(ids.size(), c.speakers);
    EXPECT_EQ(logs.count(c.which), 1u);
    EXPECT_EQ(result.embeddings.size(), c.speakers);
  }
}

TEST_F(SherpaDiarizationTest, LiveChunksKeepTheirSpeakerForTheRecording) {
  EXPECT_EQ(service->diarizeRealtimeChunk(tone(kToneA, 5.0), 0), std::nullopt);
  service->prepareModels();
  service->prepareRealtimeSession();
  std::vector<std::optional<common::SpeakerId>> ids;
  double at = 0;
  for (double f : {kToneA, kToneA, kToneB, kToneA}) {
    ids.push_back(service->diarizeRealtimeChunk(tone(f, 5.0), at));
    at += 5.0;
  }
  EXPECT_EQ(ids, (std::vector<std::optional<common::SpeakerId>>{0, 0, 1, 0}));

  // A profile made mid-recording adds no speaker to the recording's diarizer.
  const auto embedding = service->extractEmbedding(tone(kToneB, 4.0));
  EXPECT_EQ(embedding.size(), 80u);
  EXPECT_EQ(service->diarizeRealtimeChunk(tone(kToneA, 5.0), at), 0);
  EXPECT_EQ(service->diarizeRealtimeChunk(tone(kToneB, 5.0), at + 5), 1);

  // A new recording starts at 0 again.
  service->prepareRealtimeSession();
  EXPECT_EQ(service->diarizeRealtimeChunk(tone(kToneB, 5.0), 0), 0);
  // Silence has no speaker.
  EXPECT_EQ(service->diarizeRealtimeChunk(std::vector<float>(80000), 5), std::nullopt);
}

TEST_F(SherpaDiarizationTest, EmbeddingsNeedThreeSecondsAndAreStable) {
  service->prepareModels();
  try {
    service->extractEmbedding(std::vector<float>(47999, 0.1f));
    FAIL();
  } catch (const DiarizationError& e) {
    EXPECT_STREQ(e.what(), "Audio too short: need at least 3 seconds, got 3.0 seconds");
  }
  auto a = tone(kToneA, 3.0);
  ASSERT_EQ(a.size(), 48000u);
  const auto first = service->extractEmbedding(a);
  EXPECT_EQ(service->extractEmbedding(a), first);
  const auto b = service->extractEmbedding(tone(kToneB, 3.0));
  EXPECT_LT(cosineDistance(first, service->extractEmbedding(tone(kToneA, 6.0))), 0.01f);
  EXPECT_GT(cosineDistance(first, b), 0.9f);
  // The offline cluster of a tone matches a profile made from that tone.
  const auto diarized = service->diarize(tones({kToneB, kToneA}, 5.0));
  const auto toneA = std::find_if(diarized.segments.begin(), diarized.segments.end(),
                                  [](const auto& s) { return s.startTime >= 5.0; });
  ASSERT_NE(toneA, diarized.segments.end());
  VoiceProfile profile;
  profile.name = "A";
  profile.embedding = first;
  EXPECT_EQ(service->matchVoiceProfiles(diarized.embeddings, {profile}, 0.65f),
            (std::map<common::SpeakerId, std::string>{{toneA->speakerId, "A"}}));
}

TEST_F(SherpaDiarizationTest, AModelFileWithOtherBytesIsNeverLoaded) {
  // Nothing can be fetched (closed port): the changed file is removed and
  // the preparation fails instead of loading it.
  mirel::test::writeFile(folder / "embedding.onnx", "not a model");
  EXPECT_ANY_THROW(service->prepareModels());
  EXPECT_EQ(service->state().kind, SpeakerDiarizationService::State::Kind::error);
  EXPECT_FALSE(fs::exists(folder / "embedding.onnx"));
}

}  // namespace
}  // namespace mirel::speakers::test
