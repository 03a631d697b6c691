// The real speaker models (pyannote segmentation-3.0 and CAM++, converted at
// build time) on conversations of flite's voices with known turns, through
// our diarization service: the speakers found, their count, the diarization
// error, and voice profiles naming the right clusters.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <set>

#include "base/event_bus.h"
#include "base/hashing.h"
#include "base/manual_main_queue.h"
#include "base/settings_store.h"
#include "common/settings_keys.h"
#include "real_voices.h"
#include "speakers/sherpa_toolkit.h"
#include "speakers/toolkit_diarization_service.h"

namespace mirel::speakers::test {
namespace {

namespace keys = common::keys;
using mirel::test::DiarizationScore;
using mirel::test::readTurns;
using mirel::test::readVoiceSamples;
using mirel::test::scoreDiarization;
using mirel::test::Turn;

constexpr float kProfileThreshold = 0.65f;  // the post-processor's

// The converted models, reached through the toolkit's options with their own
// digests; no hub.
SherpaToolkitOptions realModelOptions() {
  SherpaToolkitOptions options;
  options.folder = mirel::test::realSpeakerModels();
  options.hub.endpoint = "http://127.0.0.1:9";
  options.numThreads = 4;
  for (const char* name : {"segmentation.onnx", "embedding.onnx"}) {
    options.files.push_back({"test/real", "0000000000000000000000000000000000000000", name,
                             base::sha256HexOfFile(*options.folder / name), 0, name});
  }
  return options;
}

struct RealService {
  // Settings are read when the models are prepared.
  explicit RealService(std::optional<int> speakers = std::nullopt) {
    if (speakers) {
      settings.setInteger(keys::diarizationMinSpeakers, *speakers);
      settings.setInteger(keys::diarizationMaxSpeakers, *speakers);
    }
    ToolkitDiarizationService::Dependencies deps;
    deps.toolkit = makeSherpaToolkit(realModelOptions());
    deps.settings = &settings;
    deps.bus = &bus;
    deps.queue = &queue;
    deps.print = [](std::string_view) {};
    service = std::make_unique<ToolkitDiarizationService>(std::move(deps));
    service->prepareModels();
  }
  base::SettingsStore settings{std::nullopt};
  base::EventBus bus;
  base::ManualMainQueue queue;
  std::unique_ptr<ToolkitDiarizationService> service;
};

std::set<common::SpeakerId> speakersOf(const DiarizationResult& result) {
  std::set<common::SpeakerId> ids;
  for (const auto& s : result.segments) ids.insert(s.speakerId);
  return ids;
}

std::string describe(const DiarizationScore& score) {
  char line[256];
  std::snprintf(line, sizeof line, "DER %.2f %% (missed %.2f s, false alarm %.2f s, confusion %.2f s of %.1f s)",
                100 * score.errorRate, score.missed, score.falseAlarm, score.confusion, score.referenceSpeech);
  return line;
}

std::vector<std::string> voicesOf(const std::vector<Turn>& turns) {
  std::vector<std::string> voices;
  for (const auto& t : turns) {
    if (std::find(voices.begin(), voices.end(), t.voice) == voices.end()) voices.push_back(t.voice);
  }
  return voices;
}

struct Conversation {
  const char* name;
  int voices;
  double maxErrorRate;  // with the count given
};

void PrintTo(const Conversation& c, std::ostream* os) { *os << c.name; }

class RealVoices : public ::testing::TestWithParam<Conversation> {};

TEST_P(RealVoices, CountGivenFindsEveryVoiceAndProfilesNameTheirClusters) {
  const auto& c = GetParam();
  const auto samples = readVoiceSamples(c.name);
  const auto turns = readTurns(c.name);
  ASSERT_EQ(static_cast<int>(voicesOf(turns).size()), c.voices);
  RealService real(c.voices);  // minimum = maximum = the number of voices
  const auto result = real.service->diarize(samples);
  EXPECT_EQ(static_cast<int>(speakersOf(result).size()), c.voices);
  const auto score = scoreDiarization(turns, result.segments);
  std::printf("%s, %d speakers given: %s\n", c.name, c.voices, describe(score).c_str());
  EXPECT_LE(score.errorRate, c.maxErrorRate) << describe(score);
  ASSERT_EQ(static_cast<int>(score.mapping.size()), c.voices);
  // Every turn is mostly its own voice's speaker: one turn given to another
  // voice is only a few per cent of the error.
  for (std::size_t i = 0; i < turns.size(); ++i) {
    EXPECT_GE(score.turnShares[i], 0.8) << turns[i].voice << " at " << turns[i].start << " s";
  }

  // Each voice's cluster is the one the best mapping gives it.
  std::map<std::string, common::SpeakerId> clusterOf;
  for (const auto& [id, voice] : score.mapping) clusterOf[voice] = id;
  std::vector<VoiceProfile> all;
  for (const auto& voice : voicesOf(turns)) {
    SCOPED_TRACE(voice);
    VoiceProfile profile;
    profile.name = voice;
    profile.embedding = real.service->extractEmbedding(readVoiceSamples("profile_" + voice));
    // One profile alone names its voice's cluster, whichever id it has.
    EXPECT_EQ(real.service->matchVoiceProfiles(result.embeddings, {profile}, kProfileThreshold),
              (std::map<common::SpeakerId, std::string>{{clusterOf.at(voice), voice}}));
    all.push_back(profile);
  }
  std::map<common::SpeakerId, std::string> everyone;
  for (const auto& [voice, id] : clusterOf) everyone[id] = voice;
  EXPECT_EQ(real.service->matchVoiceProfiles(result.embeddings, all, kProfileThreshold), everyone);
}

TEST_P(RealVoices, DefaultSettingsReportTheCountFound) {
  const auto& c = GetParam();
  const auto turns = readTurns(c.name);
  RealService real;
  const auto result = real.service->diarize(readVoiceSamples(c.name));
  const auto found = speakersOf(result);
  const auto score = scoreDiarization(turns, result.segments);
  std::printf("%s, default settings: %zu speakers found for %d voices; %s\n", c.name, found.size(), c.voices,
              describe(score).c_str());
  RecordProperty("speakers_found", static_cast<int>(found.size()));
  ASSERT_FALSE(found.empty());
  // Every speaker found has an embedding to match profiles against.
  for (auto id : found) EXPECT_EQ(result.embeddings.count(id), 1u) << id;
}

INSTANTIATE_TEST_SUITE_P(Flite, RealVoices,
                         ::testing::Values(Conversation{"two_voices", 2, 0.05}, Conversation{"three_voices", 3, 0.05}),
                         [](const auto& info) { return std::string(info.param.name); });

// The toolkit with an exact count asked: fewer speakers than voices joins
// them, and the count holds.
TEST(RealVoicesToolkit, AnExactCountIsTheCountReturned) {
  auto toolkit = makeSherpaToolkit(realModelOptions());
  OfflineConfig config;
  config.numSpeakers = 2;
  const auto result = toolkit->prepareOffline(config)->process(readVoiceSamples("three_voices"));
  std::set<std::string> labels;
  for (const auto& s : result.segments) labels.insert(s.label);
  EXPECT_EQ(labels.size(), 2u);
  EXPECT_EQ(result.embeddings.size(), 2u);
}

}  // namespace
}  // namespace mirel::speakers::test
