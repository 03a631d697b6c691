// The diarization service over a scripted toolkit: preparation and its
// notices, the configurations from the settings, label numbering, realtime
// labelling, embedding extraction and speaker audio.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "base/event_bus.h"
#include "base/logging.h"
#include "base/manual_main_queue.h"
#include "base/settings_store.h"
#include "common/constants.h"
#include "common/model_licenses.h"
#include "common/settings_keys.h"
#include "speakers/sherpa_toolkit.h"
#include "scripted_toolkit.h"
#include "speakers/toolkit_diarization_service.h"
#include "support/temp_env.h"

namespace mirel::speakers::test {
namespace {

namespace keys = common::keys;
using Kind = SpeakerDiarizationService::State::Kind;
using Phase = DiarizationDownloadState::Phase;

// Shortens the scripted answers. The embeddings default to none, which is how the cases without a
// voice vector are written.
ToolkitResult result(std::vector<ToolkitSegment> segments,
                     std::vector<std::pair<std::string, std::vector<float>>> embeddings = {}) {
  return {std::move(segments), std::move(embeddings)};
}

class SpeakerServiceTest : public ::testing::Test {
 protected:
  SpeakerServiceTest() {
    // The toolkit and the test share one script, so a test can change the answers after the
    // service has been built.
    script->folder = dir.path() / "models" / "speaker-diarization";
    observer = bus.addObserver(common::Constants::diarizationDownloadStateDidChange, [this](const base::Event& e) {
      if (auto* s = e.objectAs<DiarizationDownloadState>()) posted.push_back(*s);
    });
    ToolkitDiarizationService::Dependencies deps;
    deps.toolkit = makeScriptedToolkit(script);
    deps.settings = &settings;
    deps.bus = &bus;
    deps.queue = &queue;
    deps.print = [this](std::string_view line) {
      // Printing may happen on the threads that some tests start, so the list is locked here and
      // in the search below.
      std::lock_guard lock(printMutex);
      printed.emplace_back(line);
    };
    service = std::make_unique<ToolkitDiarizationService>(std::move(deps));
  }
  ~SpeakerServiceTest() override { bus.removeObserver(observer); }

  bool printedLine(const std::string& line) {
    std::lock_guard lock(printMutex);
    return std::find(printed.begin(), printed.end(), line) != printed.end();
  }

  mirel::test::TempDir dir;
  std::shared_ptr<ToolkitScript> script = std::make_shared<ToolkitScript>();
  base::SettingsStore settings{std::nullopt};
  base::EventBus bus;
  base::ManualMainQueue queue;
  base::ObserverToken observer;
  std::vector<DiarizationDownloadState> posted;
  std::mutex printMutex;
  std::vector<std::string> printed;
  // Declared last and so destroyed first, while the settings, bus and queue it was given by
  // address still exist.
  std::unique_ptr<ToolkitDiarizationService> service;
};

TEST_F(SpeakerServiceTest, AbsentModelsPostStartedProgressFinishedAndInstallTheLicences) {
  script->present = false;
  service->prepareModels();
  EXPECT_EQ(service->state().kind, Kind::ready);
  // The state is ready at once, but its notices are still queued. A listener therefore hears of
  // the change later than the caller of prepareModels does.
  EXPECT_TRUE(posted.empty()) << "posted on the main queue, not on the caller's thread";
  queue.runPending();
  const std::vector<DiarizationDownloadState> expected = {
      {0.0, "Downloading speaker detection models...", Phase::started, std::nullopt, false},
      {0.5, "Downloading speaker detection models...", Phase::progress, std::nullopt, false},
      {1.0, "Speaker detection models ready", Phase::finished, std::nullopt, false},
  };
  EXPECT_EQ(posted, expected);
  for (const char* doc : {"Diarization-NOTICE.txt", "Diarization-CC-BY-4.0.txt", "Diarization-README.txt"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(*script->folder / "ModelLicenses" / doc)) << doc;
  }
  // Ready: a second call does nothing.
  base::LogCapture logs;
  // The state decides here: the call logs and returns without reaching the toolkit, whose count
  // stays at 1.
  service->prepareModels();
  EXPECT_EQ(logs.count("Models already ready"), 1u);
  EXPECT_EQ(script->prepareCalls, 1);
}

TEST_F(SpeakerServiceTest, PresentModelsPostNothingEvenWhenThePreparationFails) {
  // The models count as present, so this failure comes from loading them and not from a download.
  // The caller still gets the exception, and the state keeps its text.
  script->failModelPair = "no embedding model";
  EXPECT_THROW(service->prepareModels(), std::runtime_error);
  queue.runPending();
  // The notices belong to a download. With none running, a failure must not open a download panel
  // just to show an error.
  EXPECT_TRUE(posted.empty());
  EXPECT_EQ(service->state(), (SpeakerDiarizationService::State{Kind::error, "no embedding model"}));
}

TEST_F(SpeakerServiceTest, AFailedDownloadPostsFailedWithTheDescription) {
  script->present = false;
  script->failPrepareOffline = "The connection broke off";
  base::LogCapture logs;
  EXPECT_THROW(service->prepareModels(), std::runtime_error);
  queue.runPending();
  ASSERT_EQ(posted.size(), 3u);
  // The failed notice falls back to progress 0 and carries the toolkit's text apart from the fixed
  // status line.
  EXPECT_EQ(posted[2], (DiarizationDownloadState{0, "Failed to download speaker detection models", Phase::failed,
                                                 "The connection broke off", false}));
  EXPECT_EQ(logs.count("Failed to prepare diarization models: The connection broke off"), 1u);
  EXPECT_EQ(service->state().kind, Kind::error);
  // From error a new call prepares afresh.
  script->failPrepareOffline.reset();
  // An error is no final state: with the cause gone, the same service reaches ready, and the
  // second preparation shows in the count.
  service->prepareModels();
  EXPECT_EQ(service->state().kind, Kind::ready);
  EXPECT_EQ(script->prepareCalls, 2);
}

TEST_F(SpeakerServiceTest, ASecondCallDuringLoadingReturnsOnlyAfterTheFirst) {
  script->holdPrepare = true;
  auto first = std::async(std::launch::async, [&] { service->prepareModels(); });
  {
    std::unique_lock lock(script->mutex);
    // Waits on the script's own condition until the toolkit has been entered, so the state below
    // is loading for certain and not by luck of timing.
    script->changed.wait(lock, [&] { return script->prepareCalls == 1; });
  }
  EXPECT_EQ(service->state().kind, Kind::loading);
  base::LogCapture logs;
  // The capture above began after the first call was already held, so the waiting line it finds
  // comes from this second call.
  auto second = std::async(std::launch::async, [&] { service->prepareModels(); });
  while (logs.count("Models already loading, waiting...") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Must precede the gets, since both calls are waiting for the held preparation.
  script->release();
  first.get();
  second.get();
  EXPECT_EQ(service->state().kind, Kind::ready);
  // The second call waited for the first one's result and did not prepare anything itself.
  EXPECT_EQ(script->prepareCalls, 1);
}

TEST_F(SpeakerServiceTest, ALicenceFailureLeavesErrorWhileOfflineDiarizationWorks) {
  // The model folder is a file: the licence folder cannot be made in it.
  mirel::test::writeFile(dir.path() / "blocked", "x");
  script->folder = dir.path() / "blocked";
  script->offline = result({{"speaker_0", 0, 2}});
  // Any exception will do, because the error comes from the file system and its type is not part
  // of the contract.
  EXPECT_ANY_THROW(service->prepareModels());
  EXPECT_EQ(service->state().kind, Kind::error);
  // Offline diarization asks for its loaded diarizer and not for the state, so it works although
  // the state is error. This fixes the order of preparation: the offline part is in place before
  // the licences, the online part is not.
  const auto diarized = service->diarize(std::vector<float>(32000));
  ASSERT_EQ(diarized.segments.size(), 1u);
  // No online diarizer: realtime labelling and extraction have none.
  EXPECT_FALSE(service->diarizeRealtimeChunk(std::vector<float>(80000), 0));
  try {
    service->extractEmbedding(std::vector<float>(48000));
    // Reached when nothing was thrown; without it a call that succeeds would pass the test
    // unnoticed.
    FAIL();
  } catch (const DiarizationError& e) {
    EXPECT_EQ(e.kind(), DiarizationError::Kind::modelsNotLoaded);
  }
}

TEST_F(SpeakerServiceTest, ConfigurationsFollowTheSettings) {
  struct Case {
    const char* name;
    std::function<void(base::SettingsStore&)> set;
    // The defaults differ, 0.6 offline and 0.7 in realtime, but one setting replaces both.
    float offlineThreshold, realtimeThreshold, minSegment;
    // A limit of 0 in the settings reads as no limit, so it is expected as nullopt. The log line
    // writes the missing limit as 0 again.
    std::optional<int> minSpeakers, maxSpeakers;
    const char* offlineLog;
  };
  const std::vector<Case> cases = {
      {"unset", [](auto&) {}, 0.6f, 0.7f, 1.0f, std::nullopt, std::nullopt,
       "Building diarization config: threshold=0.600000, minSpeakers=0, maxSpeakers=0, minSegment=1.000000"},
      {"threshold 0.5 for both", [](auto& s) { s.setDouble(keys::diarizationClusteringThreshold, 0.5); }, 0.5f, 0.5f,
       1.0f, std::nullopt, std::nullopt,
       "Building diarization config: threshold=0.500000, minSpeakers=0, maxSpeakers=0, minSegment=1.000000"},
      {"minimum 2, maximum 0",
       [](auto& s) {
         s.setInteger(keys::diarizationMinSpeakers, 2);
         s.setInteger(keys::diarizationMaxSpeakers, 0);
         s.setDouble(keys::diarizationMinSegmentDuration, 1.5);
       },
       0.6f, 0.7f, 1.5f, 2, std::nullopt,
       "Building diarization config: threshold=0.600000, minSpeakers=2, maxSpeakers=0, minSegment=1.500000"},
      {"maximum 3", [](auto& s) { s.setInteger(keys::diarizationMaxSpeakers, 3); }, 0.6f, 0.7f, 1.0f, std::nullopt, 3,
       "Building diarization config: threshold=0.600000, minSpeakers=0, maxSpeakers=3, minSegment=1.000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store per case, so that a value set by one case cannot reach the next.
    base::SettingsStore store{std::nullopt};
    c.set(store);
    ToolkitDiarizationService::Dependencies deps;
    deps.toolkit = makeScriptedToolkit(script);
    deps.settings = &store;
    deps.bus = &bus;
    deps.queue = &queue;
    ToolkitDiarizationService s(std::move(deps));
    base::LogCapture logs;
    const auto offline = s.makeOfflineConfig();
    const auto realtime = s.makeRealtimeConfig();
    EXPECT_FLOAT_EQ(offline.clusteringThreshold, c.offlineThreshold);
    EXPECT_FLOAT_EQ(offline.minDurationOn, c.minSegment);
    EXPECT_EQ(offline.minSpeakers, c.minSpeakers);
    EXPECT_EQ(offline.maxSpeakers, c.maxSpeakers);
    // The settings give a range of speakers and never an exact number, so this stays unset even
    // when a minimum or maximum is present.
    EXPECT_EQ(offline.numSpeakers, std::nullopt);
    EXPECT_FLOAT_EQ(realtime.clusteringThreshold, c.realtimeThreshold);
    EXPECT_FLOAT_EQ(realtime.minSpeechDuration, c.minSegment);
    // From here on the values are fixed: no case's settings change them.
    EXPECT_FLOAT_EQ(realtime.minEmbeddingUpdateDuration, 2.0f);
    EXPECT_FLOAT_EQ(realtime.minSilenceGap, 0.5f);
    EXPECT_FLOAT_EQ(realtime.chunkDuration, 10.0f);
    EXPECT_FLOAT_EQ(realtime.chunkOverlap, 0.0f);
    EXPECT_EQ(realtime.numClusters, -1);
    EXPECT_EQ(logs.count(c.offlineLog), 1u);
    char realtimeLog[160];
    // The format prints six decimals as the log does, so 0.7f reads 0.700000 on both sides and its
    // binary remainder stays hidden.
    std::snprintf(realtimeLog, sizeof realtimeLog, "Building realtime diarization config: threshold=%f, minSpeech=%f",
                  double(c.realtimeThreshold), double(c.minSegment));
    EXPECT_EQ(logs.count(realtimeLog), 1u) << realtimeLog;
  }
}

TEST_F(SpeakerServiceTest, DiarizeWithoutModelsThrowsModelsNotLoaded) {
  try {
    service->diarize(std::vector<float>(16000));
    FAIL();
  } catch (const DiarizationError& e) {
    EXPECT_EQ(e.kind(), DiarizationError::Kind::modelsNotLoaded);
    EXPECT_STREQ(e.what(), "Speaker diarization models are not loaded");
  }
  // The error is printed as well as thrown, so it shows up even where a caller swallows the
  // exception.
  EXPECT_TRUE(printedLine("[Diarization] ERROR: Models not loaded"));
}

TEST_F(SpeakerServiceTest, LabelsBecomeIdsInNumericOrderThenInOrderOfAppearance) {
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    std::vector<common::SpeakerId> ids;
  };
  // Ids follow the number at the end of the label, compared as a number: 9 gets 0 and 10 gets 1,
  // where text order would reverse them. In the fifth row 2 and 7 become 0 and 1, then carol and
  // dave follow as 2 and 3 in order of appearance. Twenty nines do not fit in 64 bits, so such
  // labels count as having no number and come after s5.
  const std::vector<Case> cases = {
      {"ends 3, 1, 3", {"speaker_3", "speaker_1", "x3"}, {1, 0, 1}},
      {"two labels ending in 3", {"a_3", "b_3"}, {0, 0}},
      {"9 before 10", {"10", "9"}, {1, 0}},
      {"no digits", {"alice", "bob", "alice"}, {0, 1, 0}},
      {"no digits after numbers", {"carol", "speaker_7", "dave", "speaker_2"}, {2, 1, 3, 0}},
      {"beyond int64", {"s99999999999999999999", "s5", "t99999999999999999999"}, {1, 0, 2}},
  };
  service->prepareModels();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ToolkitSegment> segments;
    // Each segment starts at its own index, so the times show whether a segment was moved or lost
    // while the labels were renumbered.
    for (std::size_t i = 0; i < c.labels.size(); ++i) segments.push_back({c.labels[i], float(i), float(i) + 0.5f});
    script->offline = result(segments);
    // The second run must give the same ids: the offline numbering starts anew with each call and
    // remembers no labels.
    for (int run = 0; run < 2; ++run) {
      const auto diarized = service->diarize(std::vector<float>(16000));
      ASSERT_EQ(diarized.segments.size(), c.ids.size());
      for (std::size_t i = 0; i < c.ids.size(); ++i) {
        EXPECT_EQ(diarized.segments[i].speakerId, c.ids[i]) << i;
        EXPECT_DOUBLE_EQ(diarized.segments[i].startTime, double(i));
        EXPECT_DOUBLE_EQ(diarized.segments[i].endTime, double(i) + 0.5);
      }
      EXPECT_TRUE(diarized.embeddings.empty());
    }
  }
  EXPECT_TRUE(printedLine("[Diarization] Starting diarization on 16000 samples (1.0s)"));
  // Printed for the row with four different labels; the line lists the ids in use once each and in
  // order.
  EXPECT_TRUE(printedLine("[Diarization] Normalized speaker IDs: [0, 1, 2, 3]"));
}

TEST_F(SpeakerServiceTest, ClusterEmbeddingsAreKeyedByTheNormalisedIds) {
  service->prepareModels();
  // The last label has an embedding but no segment, so it takes no part in the numbering.
  script->offline = result({{"speaker_7", 0, 1}, {"speaker_2", 1, 2}},
                           {{"speaker_7", {1, 0}}, {"speaker_2", {0, 1}}, {"speaker_40", {1, 1}}});
  const auto diarized = service->diarize(std::vector<float>(32000));
  // 2 becomes 0 and 7 becomes 1, and their embeddings move with them. The label without a segment
  // keeps its own number, 40.
  const std::map<common::SpeakerId, std::vector<float>> expected = {{0, {0, 1}}, {1, {1, 0}}, {40, {1, 1}}};
  EXPECT_EQ(diarized.embeddings, expected);
  EXPECT_TRUE(printedLine("[Diarization] Diarization complete: 2 speaker segments found"));
}

TEST_F(SpeakerServiceTest, RealtimeIdsAreHandedOutInOrderOfWinningAndStayStable) {
  base::LogCapture logs;
  // Realtime labelling answers without a speaker where offline diarization throws, so a live
  // recording can go on while the models load.
  EXPECT_EQ(service->diarizeRealtimeChunk(std::vector<float>(80000), 0), std::nullopt);
  EXPECT_EQ(logs.count("Realtime diarization: manager not available"), 1u);
  EXPECT_TRUE(printedLine("[Diarization] Realtime diarization: manager not available yet (models may still be loading)"));

  service->prepareModels();
  service->prepareRealtimeSession();
  // Chunks: A 1.2 s against B 3.0 s; A alone; B alone; a tie (B starts first).
  std::vector<ToolkitResult> chunks = {
      result({{"A", 0.0f, 1.2f}, {"B", 1.2f, 4.2f}}),
      result({{"A", 5.0f, 9.0f}}),
      result({{"B", 10.0f, 14.0f}}),
      result({{"A", 16.0f, 18.0f}, {"B", 15.0f, 17.0f}}),
      result({}),
  };
  int call = 0;
  // The lambda holds the chunks and the counter by reference, so the test can pick the next answer
  // by setting the counter. The sixth call throws.
  script->online = [&](std::span<const float>, double, int) {
    if (call == 5) throw std::runtime_error("toolkit broke");
    return chunks[call++];
  };
  // The first speaker to win a chunk gets the first id: B wins with 3.0 s against 1.2 s. A was
  // heard too but has no id until it wins the next chunk and becomes 1.
  EXPECT_EQ(service->diarizeRealtimeChunk(std::vector<float>(80000), 0.0), 0);
  EXPECT_TRUE(printedLine("[Diarization] Realtime: new speaker 'B' -> 0"));
  EXPECT_EQ(service->diarizeRealtimeChunk(std::vector<float>(80000), 5.0), 1);
  EXPECT_EQ(service->diarizeRealtimeChunk(std::vector<float>(80000), 10.0), 0);
  // Both speak for 2.0 s. B starts at 15 and A at 16, so B wins although A is listed first.
  EXPECT_EQ(service->diarizeRealtimeChunk(std::vector<float>(80000), 15.0), 0);
  EXPECT_TRUE(printedLine("[Diarization] Realtime chunk at 15.0s: speaker 0"));
  EXPECT_EQ(service->diarizeRealtimeChunk(std::vector<float>(80000), 20.0), std::nullopt);
  EXPECT_TRUE(printedLine("[Diarization] Realtime: no segments for chunk at 20.0s"));
  // A toolkit failure costs this one chunk its label. It is logged and printed, and the exception
  // does not reach the recording.
  EXPECT_EQ(service->diarizeRealtimeChunk(std::vector<float>(80000), 25.0), std::nullopt);
  EXPECT_TRUE(printedLine("[Diarization] Realtime diarization FAILED for chunk at 25.0s: toolkit broke"));
  EXPECT_EQ(logs.count("Realtime diarization failed for chunk at 25.0s: toolkit broke"), 1u);

  // A new session restarts the ids, also for voices heard before.
  service->prepareRealtimeSession();
  // Replays the chunk with A alone. A was 1 in the first session and is 0 now, which shows that
  // the table of labels was emptied.
  call = 1;
  EXPECT_EQ(service->diarizeRealtimeChunk(std::vector<float>(80000), 0.0), 0);
  // Each session gets a new online diarizer, so voices learned in an earlier recording cannot pull
  // the labels of the next.
  EXPECT_EQ(script->onlineMade, 3);  // preparation, two sessions
}

TEST_F(SpeakerServiceTest, ChunksBeforeTheSessionUseTheDiarizerInPlace) {
  service->prepareModels();
  script->online = [](std::span<const float>, double, int index) {
    // The label carries the number of the diarizer that answered, which makes it visible whether
    // the chunk went to the one from preparation or to the session's own.
    return result({{"speaker_" + std::to_string(index), 0, 3}});
  };
  EXPECT_EQ(service->diarizeRealtimeChunk(std::vector<float>(80000), 0), 0);
  EXPECT_TRUE(printedLine("[Diarization] Realtime: new speaker 'speaker_0' -> 0"));
  service->prepareRealtimeSession();
  // Again 0 although the label is new: the session replaced both the diarizer and the numbering.
  EXPECT_EQ(service->diarizeRealtimeChunk(std::vector<float>(80000), 0), 0);
  EXPECT_TRUE(printedLine("[Diarization] Realtime: new speaker 'speaker_1' -> 0"));
}

TEST_F(SpeakerServiceTest, PrepareRealtimeSessionWithoutModelsOnlyLogs) {
  base::LogCapture logs;
  // Returns without an exception, since a recording may start before the models are there; it then
  // runs without realtime speakers.
  service->prepareRealtimeSession();
  EXPECT_EQ(logs.count("Cannot prepare realtime session: models not loaded"), 1u);
  EXPECT_TRUE(printedLine("[Diarization] Cannot prepare realtime session: models not loaded"));
  EXPECT_EQ(script->onlineMade, 0);
}

TEST_F(SpeakerServiceTest, EmbeddingExtraction) {
  try {
    service->extractEmbedding(std::vector<float>(48000));
    FAIL();
  } catch (const DiarizationError& e) {
    EXPECT_EQ(e.kind(), DiarizationError::Kind::modelsNotLoaded);
  }
  service->prepareModels();
  service->prepareRealtimeSession();
  // Taken after the preparation and the session have made their diarizers, so the later comparison
  // counts those of the extractions alone.
  const int before = script->onlineMade;

  struct Case {
    const char* name;
    ToolkitResult answer;
    // The embeddings the online diarizer holds itself, asked when the result names a speaker but
    // brings no vector for it.
    std::map<std::string, std::vector<float>> manager;
    // Unset means that the call must throw, with the text in the next field.
    std::optional<std::vector<float>> embedding;
    const char* error;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // In the first row b speaks for 2 s and a for 1 s, so b's vector is returned. In the second both
  // speak for 2 s and a begins at 0, so a wins although it is listed last. A vector holding a NaN
  // is refused outright, as it would make each later distance to that voice useless.
  const std::vector<Case> cases = {
      {"most speech wins", result({{"a", 0, 1}, {"b", 1, 3}}, {{"a", {1, 0}}, {"b", {0, 1}}}), {}, std::vector<float>{0, 1},
       nullptr},
      {"a tie goes to the earliest", result({{"b", 2, 4}, {"a", 0, 2}}, {{"b", {0, 1}}, {"a", {1, 0}}}), {},
       std::vector<float>{1, 0}, nullptr},
      {"the manager as fallback", result({{"a", 0, 4}}), {{"a", {2, 2}}}, std::vector<float>{2, 2}, nullptr},
      {"nothing found", result({}), {}, std::nullopt,
       "Failed to extract speaker embedding: No speaker embedding found in result"},
      {"not finite", result({{"a", 0, 4}}, {{"a", {nan, 1}}}), {}, std::nullopt,
       "Failed to extract speaker embedding: The embedding holds values that are not finite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script->online = [&](std::span<const float>, double, int) { return c.answer; };
    script->managerEmbeddings = c.manager;
    if (c.embedding) {
      EXPECT_EQ(service->extractEmbedding(std::vector<float>(48000)), *c.embedding);
    } else {
      try {
        service->extractEmbedding(std::vector<float>(48000));
        FAIL();
      } catch (const DiarizationError& e) {
        EXPECT_EQ(e.kind(), DiarizationError::Kind::embeddingExtractionFailed);
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
  // Each extraction ran on a diarizer of its own.
  EXPECT_EQ(script->onlineMade, before + int(cases.size()));

  // The return type has to be written out: a lambda that does nothing but throw would be deduced
  // to return void and would not fit the script.
  script->online = [](std::span<const float>, double, int) -> ToolkitResult { throw std::runtime_error("boom"); };
  base::LogCapture logs;
  try {
    service->extractEmbedding(std::vector<float>(48000));
    FAIL();
  } catch (const DiarizationError& e) {
    // A toolkit exception comes out in the service's own error type with a prefix, while the log
    // line below keeps its own wording.
    EXPECT_STREQ(e.what(), "Failed to extract speaker embedding: boom");
  }
  EXPECT_EQ(logs.count("Embedding extraction failed: boom"), 1u);

  try {
    // One sample short of 3 s. The toolkit is still set to throw, so getting audioTooShort shows
    // that the length is checked before any diarizer runs.
    service->extractEmbedding(std::vector<float>(47999));
    FAIL();
  } catch (const DiarizationError& e) {
    EXPECT_EQ(e.kind(), DiarizationError::Kind::audioTooShort);
    EXPECT_DOUBLE_EQ(e.required(), 3.0);
    // 47999 / 16000. The exact value is kept in the exception, while the message rounds to one
    // decimal and therefore says 3.0.
    EXPECT_DOUBLE_EQ(e.actual(), 2.9999375);
    EXPECT_STREQ(e.what(), "Audio too short: need at least 3 seconds, got 3.0 seconds");
  }
}

TEST_F(SpeakerServiceTest, SpeakerAudio) {
  std::vector<float> samples(16000 * 10);
  // Each sample holds its own index, so the first value of the extracted audio tells where the cut
  // began. Floats hold whole numbers of this size exactly.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(i);
  using session::SpeakerSegment;
  struct Case {
    const char* name;
    common::SpeakerId id;
    std::vector<SpeakerSegment> segments;
    std::size_t size;        // extracted samples, when it succeeds
    float first;             // the first sample's value
    const char* error;
    double actual;
  };
  // The first row joins 1.0-3.0 and 6.0-7.5 of speaker 1: 32000 + 24000 samples, the first from
  // index 16000. In the second, -1.0 to 2.0 gives 2 s and not 3, since nothing lies before 0. In
  // the third, 10.5 is cut to the 10 s there are, leaving 2.7 s, which falls below the minimum
  // although the segment claims 3.2 s. The minimum applies to the audio found and not to the times
  // written.
  const std::vector<Case> cases = {
      {"two stretches", 1, {{1, 1.0, 3.0}, {0, 3.0, 5.0}, {1, 6.0, 7.5}}, 56000, 16000, nullptr, 0},
      {"negative times read from 0", 2, {{2, -1.0, 2.0}, {2, 5.0, 6.5}}, 56000, 0, nullptr, 0},
      {"past the end", 1, {{1, 7.3, 10.5}}, 43200, 0, "Audio too short: need at least 3 seconds, got 2.7 seconds", 2.7},
      {"segments under three seconds", 0, {{0, 1.0, 3.5}}, 0, 0,
       "Audio too short: need at least 3 seconds, got 2.5 seconds", 2.5},
      {"unknown speaker", 4, {{1, 0.0, 5.0}}, 0, 0, "Failed to extract speaker embedding: No segments found for speaker 4",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.error) {
      const auto audio = service->extractSpeakerAudio(c.id, samples, c.segments, 16000);
      ASSERT_EQ(audio.size(), c.size);
      EXPECT_EQ(audio.front(), c.first);
      continue;
    }
    try {
      service->extractSpeakerAudio(c.id, samples, c.segments, 16000);
      FAIL();
    } catch (const DiarizationError& e) {
      EXPECT_STREQ(e.what(), c.error);
      // The unknown speaker raises another kind of error, for which no length is expected.
      if (e.kind() == DiarizationError::Kind::audioTooShort) {
        // A tolerance, because a time such as 7.3 s has no exact binary form and the cut may fall
        // a sample to either side.
        EXPECT_NEAR(e.actual(), c.actual, 1e-3);
      }
    }
  }
}

TEST(SpeakerModelTable, PinsEachFileAndTheLicenceRowNamesItsRepositories) {
  // Sets, so that two files from one repository count once and the order of the table does not
  // matter.
  std::set<std::string> repositories;
  std::set<std::string> names;
  for (const auto& f : speakerModelFiles()) {
    repositories.insert(f.repository);
    names.insert(f.fileName);
    // A full commit id in hex, not a branch name or a short form, either of which could come to
    // mean other bytes later. The hash likewise has to be 64 lowercase hex digits.
    EXPECT_EQ(f.commit.size(), 40u) << f.path;
    EXPECT_EQ(f.sha256.size(), 64u) << f.path;
    EXPECT_EQ(f.sha256.find_first_not_of("0123456789abcdef"), std::string::npos) << f.path;
    EXPECT_GT(f.size, 0u);
  }
  EXPECT_EQ(names, (std::set<std::string>{"segmentation.onnx", "embedding.onnx"}));
  const auto& entries = common::ModelLicenses::entries();
  const auto entry = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.id == "diarization"; });
  // Must stop the test here, since the lines below read through the iterator.
  ASSERT_NE(entry, entries.end());
  // Ties the two tables together: a model from a new repository fails here until the licence entry
  // names it too.
  EXPECT_EQ(entry->repositories, repositories);
  EXPECT_EQ(entry->documents,
            (std::vector<std::string>{"Diarization-NOTICE.txt", "Diarization-CC-BY-4.0.txt", "Diarization-README.txt"}));
}

TEST(NoSpeakerDiarization, AnswersNotReadyAndNotAvailable) {
  auto none = makeNoSpeakerDiarization();
  EXPECT_EQ(none->state().kind, Kind::notReady);
  EXPECT_THROW(none->prepareModels(), std::runtime_error);
  // Without a toolkit a live chunk simply has no speaker, so a recording needs no special case for
  // this service.
  EXPECT_EQ(none->diarizeRealtimeChunk(std::vector<float>(80000), 0), std::nullopt);
  try {
    none->extractEmbedding(std::vector<float>(48000));
    FAIL();
  } catch (const DiarizationError& e) {
    // The reason is searched for inside the message, which leaves room for a prefix such as the
    // one extraction errors carry.
    EXPECT_NE(std::string(e.what()).find("Speaker detection is not available in this build"), std::string::npos);
  }
  // Exactly 3 s of audio and a segment covering it, enough for the toolkit service, so the error
  // cannot come from the length or from a missing speaker.
  EXPECT_THROW(none->extractSpeakerAudio(0, std::vector<float>(48000), {{0, 0, 3}}, 16000), DiarizationError);
}

}  // namespace
}  // namespace mirel::speakers::test
