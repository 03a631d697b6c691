/*
 * Checks what the adapter loads, announces, hands to the engine and returns, with scripted
 * pipelines in place of the real engine. load() and transcribe() run the call on the pool and turn
 * the main queue until it ends; tests then compare the recorded states, folders, options and log
 * lines. Tests of overlapping calls hold a build at a Gate, and must see it arrive there before
 * they start the second call or unload. Table-driven tests share one fixture across their cases,
 * so state left by one case has to be reset, replaced or harmless to the next.
 */
#include "transcription/whisper_service.h"

#include <cctype>
#include <gtest/gtest.h>

#include "transcription/model_error.h"
#include "whisper/engine_error.h"
#include "whisper_fixture.h"

namespace mirel::transcription {
namespace {

using testing_support::Gate;
using testing_support::RecordingNotifications;
using testing_support::WhisperFixture;
using Kind = TranscriptionEngineState::Kind;
namespace keys = common::keys;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WhisperServiceTest : public WhisperFixture {
 protected:
  // Installed stubs for both ids let the catalogue answer without a download.
  void SetUp() override {
    installStub("base");
    installStub("small");
  }
  std::string load(WhisperService& s) {
    // Returns the failure text rather than throwing, so a test compares with "<no error>" or the
    // expected message.
    return failureOf(onPool([&s](std::stop_token) { s.ensureModelLoaded(); }));
  }
  std::string transcribe(WhisperService& s, std::vector<float> samples = std::vector<float>(1600, 0.0f)) {
    // The task owns a copy of the samples; s is only borrowed, so it has to outlive the task.
    return await(onPool([&s, samples] { return s.transcribe(samples); }));
  }
};

// ---------------------------------------------------------------- model choice and loading

TEST_F(WhisperServiceTest, WithoutSettingOrOverrideBaseIsLoadedFromItsFolder) {
  auto s = makeService();
  EXPECT_EQ(load(*s), "<no error>");
  EXPECT_EQ(s->loadedModelId(), "base");
  EXPECT_TRUE(s->isReady());
  EXPECT_FALSE(s->isLoading());
  EXPECT_EQ(script_->folders, (std::vector<fs::path>{whisperModels() / "base"}));
  EXPECT_EQ(takeStates(), (std::vector<Kind>{Kind::loading, Kind::ready}));
}

TEST_F(WhisperServiceTest, OverrideWinsOverTheSetting) {
  settings_.setString(keys::selectedModel, "base");
  auto s = makeService("small");
  EXPECT_EQ(load(*s), "<no error>");
  EXPECT_EQ(s->loadedModelId(), "small");
  EXPECT_EQ(settings_.string(keys::selectedModel), "base");
}

TEST_F(WhisperServiceTest, EnsureOnALoadedAdapterAnnouncesReadyWithoutRebuilding) {
  auto s = makeService();
  ASSERT_EQ(load(*s), "<no error>");
  // Discards loading and ready from the first load, so the check below sees just the two repeat
  // calls.
  takeStates();
  EXPECT_EQ(load(*s), "<no error>");
  EXPECT_EQ(load(*s), "<no error>");
  EXPECT_EQ(script_->buildCount(), 1);
  EXPECT_EQ(takeStates(), (std::vector<Kind>{Kind::ready, Kind::ready}));
}

TEST_F(WhisperServiceTest, ChangingTheSelectionDropsTheOldPipelineThenLoadsTheNewOne) {
  settings_.setString(keys::selectedModel, "base");
  auto s = makeService();
  ASSERT_EQ(load(*s), "<no error>");
  takeStates();
  settings_.setString(keys::selectedModel, "small");
  EXPECT_EQ(load(*s), "<no error>");
  // The old pipeline is given up before the new one is built, so notReady comes ahead of loading.
  EXPECT_EQ(takeStates(), (std::vector<Kind>{Kind::notReady, Kind::loading, Kind::ready}));
  EXPECT_EQ(s->loadedModelId(), "small");
  EXPECT_EQ(script_->buildCount(), 2);
}

TEST_F(WhisperServiceTest, EveryTranscriptionAnnouncesReady) {
  auto s = makeService();
  transcribe(*s);
  transcribe(*s);
  EXPECT_EQ(takeStates(), (std::vector<Kind>{Kind::loading, Kind::ready, Kind::ready}));
}

TEST_F(WhisperServiceTest, TwoTranscriptionsIssuedTogetherBuildThePipelineOnce) {
  script_->buildGate = std::make_shared<Gate>();
  auto s = makeService();
  auto first = onPool([&] { return s->transcribe(std::vector<float>(100, 0.0f)); });
  // The first load is building; the second transcription must wait for it.
  ASSERT_TRUE(pumpUntil([&] { return script_->buildCount() == 1; }));
  // buildCount rises before the build reaches the gate, so this wait makes sure that it has really
  // arrived there.
  script_->buildGate->waitForArrivals(1);
  auto second = onPool([&] { return s->transcribe(std::vector<float>(200, 0.0f)); });
  ASSERT_TRUE(pumpUntil([&] { return !clock_.pauses().empty(); })) << "the second caller waits in waitForLoad";
  script_->buildGate->open();
  EXPECT_EQ(await(first), "text");
  EXPECT_EQ(await(second), "text");
  EXPECT_EQ(script_->buildCount(), 1);
  EXPECT_EQ(script_->sampleCounts.size(), 2u);
}

TEST_F(WhisperServiceTest, ASecondLoaderGivesUpAfterSixHundredSecondsOfGrowingPauses) {
  script_->buildGate = std::make_shared<Gate>();
  auto s = makeService();
  auto first = onPool([&] { s->ensureModelLoaded(); });
  ASSERT_TRUE(pumpUntil([&] { return script_->buildCount() == 1; }));
  script_->buildGate->waitForArrivals(1);

  base::LogCapture logs;
  auto second = onPool([&] { s->ensureModelLoaded(); });
  // The wait runs on the pause clock, so the ten minutes take well under a second of requested
  // real sleep.
  EXPECT_EQ(failureOf(second), "Model loading timed out");
  EXPECT_EQ(logs.count("Timeout waiting for model to load"), 1u);

  const auto pauses = clock_.pauses();
  // Pauses double from 100 ms and are capped at one second, so 800 ms is followed by 1000 ms and
  // not 1600 ms.
  const std::vector<WhisperService::Clock::duration> firstSix = {100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms};
  ASSERT_GE(pauses.size(), firstSix.size());
  EXPECT_EQ(std::vector(pauses.begin(), pauses.begin() + 6), firstSix);
  // The four doubling pauses add up to 1.5 s. After 598 one-second pauses the clock stands at
  // 599.5 s, still within the limit; the 599th takes it to 600.5 s and ends the wait.
  for (std::size_t i = 6; i < pauses.size(); ++i) ASSERT_EQ(pauses[i], 1000ms) << i;
  // 1.5 s of doubling, then whole seconds until more than 600 have passed.
  EXPECT_EQ(pauses.size(), 4u + 599u);

  // The waiter's timeout leaves the first load alone: once released, it completes normally.
  script_->buildGate->open();
  EXPECT_EQ(failureOf(first), "<no error>");
  EXPECT_EQ(s->loadedModelId(), "base");
}

TEST_F(WhisperServiceTest, UnloadDuringABuildAbandonsTheLoad) {
  script_->buildGate = std::make_shared<Gate>();
  auto s = makeService();
  auto loading = onPool([&] { s->ensureModelLoaded(); });
  ASSERT_TRUE(pumpUntil([&] { return script_->buildCount() == 1; }));
  script_->buildGate->waitForArrivals(1);
  EXPECT_TRUE(s->isLoading());
  // Unloading happens while the build is held, so the build finishes after its load was given up.
  // Its pipeline must not be installed and no ready may follow.
  s->unloadModel();
  // The gate stays open from here on, so the reload at the end is not held.
  script_->buildGate->open();

  EXPECT_EQ(failureOf(loading), "<cancelled>");
  EXPECT_FALSE(s->isLoading());
  EXPECT_FALSE(s->hasPipeline());
  EXPECT_FALSE(s->loadedModelId());
  EXPECT_FALSE(s->isReady());
  EXPECT_EQ(s->loadGeneration(), 1u);
  EXPECT_EQ(takeStates(), (std::vector<Kind>{Kind::loading, Kind::notReady}));

  // The adapter is usable again afterwards.
  EXPECT_EQ(load(*s), "<no error>");
  EXPECT_EQ(s->loadedModelId(), "base");
}

TEST_F(WhisperServiceTest, AStoppedCallerGetsTheCancellationErrorAndNothingIsBuilt) {
  auto s = makeService();
  std::stop_source stop;
  // Requested before the task is even submitted, so the stop is seen before loading is announced
  // or a build starts.
  stop.request_stop();
  EXPECT_EQ(failureOf(onPool([&] { s->ensureModelLoaded(stop.get_token()); })), "<cancelled>");
  EXPECT_FALSE(s->isLoading());
  EXPECT_EQ(script_->buildCount(), 0);
  EXPECT_TRUE(takeStates().empty());
}

TEST_F(WhisperServiceTest, FailuresPassThroughAndAnnounceNothingMore) {
  // An empty error stands for a failure whose text the test does not pin down. states lists what
  // is announced up to the failure.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
    std::vector<Kind> states;
  };
  // The order matters: the second case leaves a file in base's folder that nothing removes, and
  // the first case needs the catalogue to succeed to reach the build.
  const std::vector<Case> cases = {
      {"build fails",
       [&] { script_->buildError = std::make_exception_ptr(whisper::EngineError("config.json: broken")); },
       "config.json: broken",
       {Kind::loading}},
      {"catalogue fails",
       [&] {
         // "base" is installed but its licence folder cannot be written.
         fs::remove_all(whisperModels() / "base" / "ModelLicenses");
         // A plain file at the folder's path makes creating that folder fail.
         test::writeFile(whisperModels() / "base" / "ModelLicenses", "a file in the way");
       },
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_->buildError = nullptr;
    c.arrange();
    auto s = makeService();
    takeStates();
    const std::string error = load(*s);
    if (c.error.empty()) {
      EXPECT_NE(error, "<no error>");
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_FALSE(s->isLoading());
    EXPECT_FALSE(s->hasPipeline());
    // The catalogue runs before loading is announced, so its failure announces nothing, while a
    // failed build has already announced loading.
    EXPECT_EQ(takeStates(), c.states);
  }
}

// ---------------------------------------------------------------- fallback to base

TEST_F(WhisperServiceTest, AnIdTheCatalogueDoesNotKnowLoadsBase) {
  struct Case {
    std::optional<std::string> modelOverride;
    std::optional<std::string> storedSelection;
    std::string unknownId;
    std::optional<std::string> selectionAfter;
  };
  const Case cases[] = {
      // Following the setting: the setting is repaired.
      {std::nullopt, "custom-deadbeef", "custom-deadbeef", "base"},
      {std::nullopt, "whisper-huge", "whisper-huge", "base"},
      // A fixed model (a re-transcription job): the application's selection stays.
      {"custom-deadbeef", "small", "custom-deadbeef", "small"},
      {"custom-deadbeef", std::nullopt, "custom-deadbeef", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unknownId + (c.modelOverride ? " (override)" : ""));
    // Removes what the previous case stored or repaired; otherwise a case without a stored
    // selection would start with one.
    settings_.remove(keys::selectedModel);
    if (c.storedSelection) settings_.setString(keys::selectedModel, *c.storedSelection);
    int modelDidChange = 0;
    // Repairing the setting must not post a model change event, so the count stays at 0.
    base::ScopedObserver observer(bus_, common::Constants::modelDidChange,
                                  [&](const base::Event&) { ++modelDidChange; });
    base::LogCapture logs;

    auto s = makeService(c.modelOverride);
    EXPECT_EQ(load(*s), "<no error>");
    EXPECT_EQ(s->loadedModelId(), "base");
    EXPECT_EQ(settings_.string(keys::selectedModel), c.selectionAfter);
    EXPECT_EQ(logs.count("Unknown model id '" + c.unknownId + "', falling back to base"), 1u);
    EXPECT_EQ(modelDidChange, 0);
    // script_ is shared by the cases and folders keeps growing, so the last entry is the one from
    // this case.
    EXPECT_EQ(script_->folders.back(), whisperModels() / "base");
  }
}

// ---------------------------------------------------------------- language

TEST_F(WhisperServiceTest, AnUnsupportedLanguageBecomesAutoWithOneNotice) {
  // The setting starts as "fr", so "fr" afterwards shows that it was not written, and "auto" that
  // it was repaired.
  struct Case {
    std::string code;
    std::string stored;
    std::optional<std::string> setting;
    std::size_t notices;
  };
  // Matching is case-sensitive: "DE" is refused though "de" is accepted. An explicit "auto" is
  // valid, so it gives no notice and leaves the setting alone.
  const Case cases[] = {
      {"xx", "auto", "auto", 1},
      {"auto", "auto", "fr", 0},
      {"de", "de", "fr", 0},
      {"DE", "auto", "auto", 1},
      {"", "auto", "auto", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    settings_.setString(keys::selectedLanguage, "fr");
    RecordingNotifications notices;
    auto d = dependencies();
    d.notifications = &notices;
    WhisperService s(std::nullopt, d);
    base::LogCapture logs;
    s.setLanguage(c.code);
    EXPECT_EQ(s.selectedLanguage(), c.stored);
    EXPECT_EQ(settings_.string(keys::selectedLanguage), c.setting);
    EXPECT_TRUE(notices.notices().empty()) << "shown by a main-thread task, not inline";
    // Runs the queued notice now, while the local recorder it writes to is still alive.
    queue_.runPending();
    const auto shown = notices.notices();
    ASSERT_EQ(shown.size(), c.notices);
    if (c.notices == 1) {
      EXPECT_EQ(shown[0].title, "Invalid Language Setting");
      EXPECT_EQ(shown[0].body,
                "The language code '" + c.code + "' is not recognized. Auto-detect has been enabled instead.");
      EXPECT_EQ(logs.count("Invalid language code '" + c.code + "' - falling back to auto-detect"), 1u);
    }
  }
}

// ---------------------------------------------------------------- decoding options

void expectTableOptions(const whisper::DecodingOptions& o, std::optional<std::string> language, bool detect,
                        float temperature, std::optional<std::vector<int>> promptTokens) {
  // Only language, detection, temperature and prompt tokens vary between calls; the other options
  // checked here are pinned to fixed values, so a changed default shows up.
  EXPECT_FALSE(o.verbose);
  EXPECT_EQ(o.task, whisper::DecodingTask::transcribe);
  EXPECT_EQ(o.language, language);
  EXPECT_EQ(o.detectLanguage, detect);
  EXPECT_FLOAT_EQ(o.temperature, temperature);
  EXPECT_FLOAT_EQ(o.temperatureIncrementOnFallback, 0.2f);
  EXPECT_EQ(o.temperatureFallbackCount, 5);
  EXPECT_EQ(o.sampleLength, 224);
  EXPECT_EQ(o.topK, 5);
  EXPECT_TRUE(o.usePrefillPrompt);
  EXPECT_TRUE(o.usePrefillCache);
  EXPECT_FALSE(o.skipSpecialTokens);
  EXPECT_FALSE(o.withoutTimestamps);
  EXPECT_FALSE(o.wordTimestamps);
  EXPECT_FALSE(o.maxInitialTimestamp);
  EXPECT_FALSE(o.maxWindowSeek);
  EXPECT_TRUE(o.clipTimestamps.empty());
  EXPECT_FLOAT_EQ(o.windowClipTime, 1.0f);
  EXPECT_EQ(o.promptTokens, promptTokens);
  EXPECT_FALSE(o.prefixTokens);
  EXPECT_FALSE(o.suppressBlank);
  EXPECT_FALSE(o.suppressTokens);
  EXPECT_EQ(o.compressionRatioThreshold, std::optional<float>(2.4f));
  EXPECT_EQ(o.logProbThreshold, std::optional<float>(-1.0f));
  EXPECT_EQ(o.firstTokenLogProbThreshold, std::optional<float>(-1.5f));
  EXPECT_EQ(o.noSpeechThreshold, std::optional<float>(0.6f));
  EXPECT_FALSE(o.concurrentWorkerCount);
  EXPECT_FALSE(o.chunkingStrategy);
}

TEST_F(WhisperServiceTest, TheOptionsHandedToTheEngineFollowTheTable) {
  auto s = makeService();
  s->setVocabularyTemperature(0.4f);  // no vocabulary: never used
  transcribe(*s);
  s->setLanguage("de");
  transcribe(*s);
  const auto recorded = script_->recordedOptions();
  ASSERT_EQ(recorded.size(), 2u);
  {
    SCOPED_TRACE("auto");
    expectTableOptions(recorded[0], std::nullopt, true, 0.0f, std::nullopt);
  }
  {
    SCOPED_TRACE("de");
    expectTableOptions(recorded[1], "de", false, 0.0f, std::nullopt);
  }
}

TEST_F(WhisperServiceTest, PromptTokensBringTheVocabularyTemperature) {
  // encoded is what the scripted tokenizer returns, encodedTexts what the adapter gave it. An
  // empty encodedTexts means the tokenizer must not be called.
  struct Case {
    const char* name;
    std::string vocabulary;
    bool withTokenizer;
    std::vector<int> encoded;
    std::optional<std::vector<int>> expectedTokens;
    float expectedTemperature;
    std::vector<std::string> encodedTexts;
  };
  // Vocabulary lines are trimmed, blank ones dropped, and the rest joined with ", " behind a
  // leading space. Ids from 50257 up are removed, so {5, 50257, 7, 50300, 9} becomes {5, 7, 9}.
  // When nothing is left there is no prompt and the temperature stays 0.0 instead of 0.3.
  const Case cases[] = {
      {"terms", "Alpha\n  Beta  \n", true, {11, 12, 13}, std::vector<int>{11, 12, 13}, 0.3f, {" Alpha, Beta"}},
      {"special ids dropped", "Alpha", true, {5, 50257, 7, 50300, 9}, std::vector<int>{5, 7, 9}, 0.3f, {" Alpha"}},
      {"only special ids", "Alpha", true, {50257, 50258}, std::nullopt, 0.0f, {" Alpha"}},
      {"blank lines only", "\n  \n\t\n", true, {11}, std::nullopt, 0.0f, {}},
      {"no vocabulary", "", true, {11}, std::nullopt, 0.0f, {}},
      {"no tokenizer", "Alpha", false, {11}, std::nullopt, 0.0f, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<testing_support::PipelineScript>();
    script_->withTokenizer = c.withTokenizer;
    script_->encoded = c.encoded;
    auto s = makeService();
    s->setVocabularyPrompt(c.vocabulary);
    s->setVocabularyTemperature(0.3f);
    transcribe(*s);
    const auto recorded = script_->recordedOptions();
    ASSERT_EQ(recorded.size(), 1u);
    expectTableOptions(recorded[0], std::nullopt, true, c.expectedTemperature, c.expectedTokens);
    EXPECT_EQ(script_->encodedTexts, c.encodedTexts);
  }
}

// A chunk that continues a recording: the text before it follows the
// vocabulary in the prompt, at most kPrecedingTokens of its latest tokens,
// and never pushes the vocabulary out of the 223 the model keeps.
TEST_F(WhisperServiceTest, ThePrecedingTextFollowsTheVocabularyInThePrompt) {
  auto ids = [](int from, int count) {
    std::vector<int> v;
    for (int i = 0; i < count; ++i) v.push_back(from + i);
    return v;
  };
  auto joined = [](std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::size_t kept = WhisperService::kPrecedingTokens;
  struct Case {
    const char* name;
    std::string vocabulary;
    std::vector<int> vocabularyIds;
    std::string preceding;
    std::vector<int> precedingIds;  // what the tokenizer gives for " " + the trimmed text
    std::optional<std::vector<int>> expectedTokens;
    float expectedTemperature;
  };
  // With 223 places and 200 vocabulary ids, 23 remain, so of the preceding ids 1000 to 1049 the
  // last 23 are kept: 1027 to 1049. A vocabulary of 230 ids leaves no room and is passed on uncut.
  // Only a vocabulary brings the temperature of 0.3; preceding text by itself leaves it at 0.0.
  const Case cases[] = {
      {"preceding text alone", "", {}, "the end of the month.", {21, 22, 50257, 23}, std::vector<int>{21, 22, 23}, 0.0f},
      {"after the vocabulary", "Alpha", {11, 12}, " the month. ", {21, 22}, std::vector<int>{11, 12, 21, 22}, 0.3f},
      {"its latest tokens", "", {}, "long", ids(1000, 150), ids(1150 - static_cast<int>(kept), static_cast<int>(kept)), 0.0f},
      {"room left by a long vocabulary", "Alpha", ids(100, 200), "long", ids(1000, 50),
       joined(ids(100, 200), ids(1027, 23)), 0.3f},
      {"a vocabulary that fills the prompt", "Alpha", ids(100, 230), "long", ids(1000, 50), ids(100, 230), 0.3f},
      {"blank preceding text", "", {}, " \n ", {21}, std::nullopt, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<testing_support::PipelineScript>();
    script_->encodedByText[" Alpha"] = c.vocabularyIds;
    // Trims the way the adapter is expected to, since the scripted tokenizer looks ids up by exact
    // text. A mismatch would give the default {11, 12, 13} and fail the case. For blank text the
    // entry {21} must stay unused.
    std::string trimmed = c.preceding;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.erase(0, 1);
    script_->encodedByText[" " + trimmed] = c.precedingIds;
    auto s = makeService();
    s->setVocabularyPrompt(c.vocabulary);
    s->setVocabularyTemperature(0.3f);
    const std::vector<float> samples(1600, 0.0f);
    await(onPool([&] { return s->transcribe(samples, {}, c.preceding); }));
    const auto recorded = script_->recordedOptions();
    ASSERT_EQ(recorded.size(), 1u);
    expectTableOptions(recorded[0], std::nullopt, true, c.expectedTemperature, c.expectedTokens);
  }
}

// ---------------------------------------------------------------- results

TEST_F(WhisperServiceTest, ResultsAreJoinedTrimmedAndReportedWhenNotEmpty) {
  struct Case {
    std::vector<std::string> results;
    std::string text;
  };
  // Segments are joined with one space and then the ends are trimmed: " a" and "b " give " a b ",
  // then "a b". An empty segment still takes part, so "one", "", "two" keeps two spaces inside.
  const Case cases[] = {
      {{" a", "b "}, "a b"},
      {{" Hello world.\n"}, "Hello world."},
      {{"", " ", "\n"}, ""},
      {{}, ""},
      {{"one", "", "two"}, "one  two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // One queued entry serves the case's single transcription, so nothing is left for the next. An
    // empty entry yields no segments, whereas an empty queue would yield "text".
    script_->results.push_back(c.results);
    auto s = makeService();
    std::vector<std::string> partials;
    s->setPartialResultCallback([&](const std::string& t) { partials.push_back(t); });
    EXPECT_EQ(transcribe(*s), c.text);
    if (c.text.empty()) {
      EXPECT_TRUE(partials.empty());
    } else {
      EXPECT_EQ(partials, (std::vector<std::string>{c.text}));
    }
  }
}

TEST_F(WhisperServiceTest, AnEngineFailurePassesThroughAndKeepsTheModel) {
  auto s = makeService();
  ASSERT_EQ(load(*s), "<no error>");
  // Set after the load has succeeded, so the failure belongs to the transcription; the loaded
  // pipeline must survive it.
  script_->transcribeError = std::make_exception_ptr(whisper::EngineError("samples are not finite"));
  EXPECT_EQ(failureOf(onPool([&] { return s->transcribe(std::vector<float>(10, 0.0f)); })),
            "samples are not finite");
  EXPECT_TRUE(s->hasPipeline());
  EXPECT_TRUE(s->isReady());
}

TEST_F(WhisperServiceTest, StreamingKeepsTheContractDefaults) {
  auto s = makeService();
  EXPECT_FALSE(s->supportsStreaming());
  EXPECT_FALSE(s->isStreaming());
  // The session calls are accepted without effect: the final text is empty despite the audio fed
  // in, and no model is built.
  s->startStreamingSession();
  s->feedAudio(std::vector<float>(16000, 0.5f));
  EXPECT_EQ(s->endStreamingSession(), "");
  EXPECT_EQ(script_->buildCount(), 0);
}

TEST(WhisperErrorTest, Descriptions) {
  EXPECT_STREQ(WhisperError::loadFailed().what(), "Failed to load the transcription model");
  EXPECT_STREQ(WhisperError::loadTimeout().what(), "Model loading timed out");
  EXPECT_STREQ(WhisperError::transcriptionFailed().what(), "Transcription failed");
  EXPECT_STREQ(WhisperError::modelNotReady().what(), "Transcription model is not ready");
  // Two errors made separately compare equal when they are of the same kind, so a caller can test
  // for a kind.
  EXPECT_EQ(WhisperError::loadTimeout(), WhisperError::loadTimeout());
  EXPECT_FALSE(WhisperError::loadTimeout() == WhisperError::loadFailed());
}

}  // namespace
}  // namespace mirel::transcription
