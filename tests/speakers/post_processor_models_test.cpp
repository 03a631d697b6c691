// The post-processor on real models: sherpa-onnx on the two-tone speaker
// models, and the Whisper adapter on a tiny random-weight model for the
// vocabulary it is handed before the tail.
#include "base/hashing.h"
#include "post_processor_fixture.h"
#include "speaker_models.h"
#include "speakers/sherpa_toolkit.h"
#include "speakers/toolkit_diarization_service.h"
#include "support/tiny_whisper.h"
#include "transcription/model_manager.h"
#include "transcription/whisper_service.h"

namespace mirel::speakers::test {
namespace {

using mirel::test::kToneA;
using mirel::test::kToneB;

// Replaces the scripted diarization with the real service but keeps the fixture's store, queue and
// profiles. The model files are written once for the suite, and each test gets its own copies.
class PostProcessorModelsTest : public PostProcessorFixture {
 protected:
  static void SetUpTestSuite() {
    models = new mirel::test::TempDir;
    mirel::test::writeToneModels(models->path());
  }
  static void TearDownTestSuite() {
    delete models;
    models = nullptr;
  }

  std::shared_ptr<ToolkitDiarizationService> realDiarization() {
    const fs::path folder = home.root() / "speaker-models";
    fs::create_directories(folder);
    SherpaToolkitOptions options;
    options.folder = folder;
    options.hub.endpoint = "http://127.0.0.1:9";
    options.numThreads = 2;
    for (const char* name : {"segmentation.onnx", "embedding.onnx"}) {
      // Copied into this test's home, and the checksum below is taken from the copy, so the
      // toolkit is told to expect exactly the file it will find.
      fs::copy_file(models->path() / name, folder / name);
      options.files.push_back({"test/models", "0000000000000000000000000000000000000000", name,
                               base::sha256HexOfFile(folder / name), 0, name});
    }
    ToolkitDiarizationService::Dependencies deps;
    deps.toolkit = makeSherpaToolkit(options);
    deps.settings = &settings;
    deps.bus = &bus;
    deps.queue = &queue;
    deps.print = [](std::string_view) {};
    auto service = std::make_shared<ToolkitDiarizationService>(std::move(deps));
    service->prepareModels();
    return service;
  }

  // A pointer, so that the folder is created and removed by the suite's setup and teardown and not
  // during static initialisation.
  static mirel::test::TempDir* models;
};

mirel::test::TempDir* PostProcessorModelsTest::models = nullptr;

TEST_F(PostProcessorModelsTest, TwoAlternatingTonesAreTwoSpeakersAndAProfileNamesItsVoice) {
  auto service = realDiarization();
  // With the scripted service gone, dependencies() carries a null until the real one is put in
  // below, so no scripted result can slip into this test.
  diarization.reset();
  service->prepareRealtimeSession();
  profiles->createProfile("Tone A", service->extractEmbedding(mirel::test::tone(kToneA, 4.0)), std::nullopt, 4.0);
  auto deps = dependencies();
  deps.diarization = service;
  processor = BackgroundPostProcessor::create(deps);

  // Each segment lies half a second inside its 5 s tone, 5.5 to 9.5 within 5 to 10 for example. A
  // speaker boundary that is slightly off therefore cannot give it to the neighbour.
  const auto id = makeSession({segment(0.5, 4.5, "one"), segment(5.5, 9.5, "two"), segment(10.5, 14.5, "three"),
                               segment(15.5, 19.5, "four")});
  processor->process(job(id, {}, mirel::test::tones({kToneA, kToneB, kToneA, kToneB}, 5.0)));
  ASSERT_TRUE(runToEnd());

  const auto s = sessionOf(id);
  ASSERT_EQ(s.segments.size(), 4u);
  for (const auto& segment : s.segments) ASSERT_TRUE(segment.speakerId) << segment.text;
  // The ids are read from the result because the clustering may number the tones either way. Only
  // the pattern a, b, a, b is fixed.
  const common::SpeakerId a = *s.segments[0].speakerId;
  const common::SpeakerId b = *s.segments[1].speakerId;
  EXPECT_NE(a, b);
  EXPECT_EQ(s.segments[2].speakerId, a);
  EXPECT_EQ(s.segments[3].speakerId, b);
  // The whole map is compared, so tone B, which has no profile, must stay without a name.
  EXPECT_EQ(s.speakerNames, (std::map<common::SpeakerId, std::string>{{a, "Tone A"}}));
  ASSERT_TRUE(s.speakerSegments);
  EXPECT_FALSE(s.speakerSegments->empty());
  EXPECT_EQ(s.processingState, State::completed);

  const std::string idText = id.toString();
  const auto printed = lines();
  // The exact count also rules out extra lines, such as a warning. The sample count below is four
  // tones of 5 s at 16 kHz: 4 × 80,000 = 320,000.
  ASSERT_EQ(printed.size(), 7u) << ::testing::PrintToString(printed);
  EXPECT_EQ(printed[0], "[Diarization] Starting speaker diarization for session: " + idText);
  EXPECT_EQ(printed[1], "[Diarization] Audio samples: 320000 (20.0s)");
  EXPECT_EQ(printed[2], "[Diarization] Detected " + std::to_string(s.speakerSegments->size()) + " speaker segments");
  EXPECT_EQ(printed[3], "[Diarization] Assigned speaker IDs to 4 of 4 segments");
  EXPECT_EQ(printed[4], "[Diarization] Unique speakers found: [0, 1]");
  EXPECT_EQ(printed[5], "[Diarization] Post-hoc profile matches: [" + std::to_string(a) + ": \"Tone A\"]");
  EXPECT_EQ(printed[6], "[Diarization] Speaker diarization complete for session: " + idText);
}

// The Whisper adapter on the tiny model as the selected "tiny".
class PostProcessorWhisperTest : public PostProcessorFixture {
 protected:
  // The model files and the selected name are in place before the manager and the service are
  // built. The service holds a raw pointer to the manager, so the manager is declared first and
  // destroyed last.
  PostProcessorWhisperTest() {
    mirel::test::writeTinyWhisper(home.dataHome() / "Mirel" / "models" / "mlx-community" / "whisper" / "tiny", {});
    settings.setString(keys::selectedModel, "tiny");
    transcription::ModelManager::Dependencies modelDeps;
    modelDeps.mainQueue = &queue;
    modelDeps.eventBus = &bus;
    modelDeps.settings = &settings;
    modelDeps.taskPool = &pool;
    modelManager = std::make_unique<transcription::ModelManager>(modelDeps);
    transcription::WhisperService::Dependencies d;
    d.settings = &settings;
    d.mainQueue = &queue;
    d.models = modelManager.get();
    whisper = std::make_shared<transcription::WhisperService>(std::nullopt, d);
  }
  // The members of this class are destroyed before the base destructor runs. The pool has to stop
  // here, or a worker could still be using the manager or the engine; the base then shuts down a
  // pool that is already stopped.
  ~PostProcessorWhisperTest() override { pool.shutdown(); }

  std::unique_ptr<transcription::ModelManager> modelManager;
  std::shared_ptr<transcription::WhisperService> whisper;
};

TEST_F(PostProcessorWhisperTest, TheVocabularySettingsAreClampedOnTheEnginesTurn) {
  struct Case {
    std::int64_t length;
    double temperature;
    std::int64_t expectedLength;
    float expectedTemperature;
  };
  // A length of zero or less means the default of 500, not the minimum: -3 gives 500 but 50 gives
  // 100. Lengths above 1,000 come down to 1,000, and the temperature is kept between 0 and 0.5.
  const std::vector<Case> cases = {
      {0, -0.2, 500, 0.0f}, {-3, 0.8, 500, 0.5f}, {50, 0.3, 100, 0.3f}, {250, 0.0, 250, 0.0f}, {5000, 0.0, 1000, 0.0f},
  };
  // 700 two-byte characters.
  std::string prompt;
  for (int i = 0; i < 700; ++i) prompt += "\xC3\xA4";
  settings.setString(keys::vocabularyPrompt, prompt);
  // Built once for all cases, so each run has to read the settings anew; values kept from
  // construction would fail from the third case on.
  build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    settings.setInteger(keys::maxVocabularyLength, c.length);
    settings.setDouble(keys::vocabularyTemperature, c.temperature);
    const auto id = makeSession();
    auto j = job(id, std::vector<float>(8'000, 0.1f), std::nullopt, 2.0);
    // job() puts in the scripted engine, so the real one has to replace it before the job is
    // handed over.
    j.engine = whisper;
    processor->process(std::move(j));
    ASSERT_TRUE(runToEnd());
    const auto applied = whisper->vocabulary();
    EXPECT_EQ(applied.maxLength, c.expectedLength);
    // The limit counts characters, not bytes: 500 characters of two bytes are 1,000 bytes. At a
    // limit of 1,000 the prompt's 700 characters all stay, which makes 1,400 bytes.
    EXPECT_EQ(applied.prompt.size(), 2u * std::size_t(std::min<std::int64_t>(c.expectedLength, 700)));
    EXPECT_FLOAT_EQ(applied.temperature, c.expectedTemperature);
    EXPECT_EQ(whisper->selectedLanguage(), "auto");
    EXPECT_EQ(sessionOf(id).processingState, State::completed);
    // The log is not cleared between cases, so this covers all the runs so far.
    EXPECT_EQ(logs.countContaining("Final transcription failed"), 0u) << "the tiny model transcribed the tail";
  }
}

}  // namespace
}  // namespace mirel::speakers::test
