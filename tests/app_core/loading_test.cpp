// Engine selection, model loading, the download display and live settings.
#include <gtest/gtest.h>

#include "app_core_fakes.h"
#include "base/logging.h"
#include "common/constants.h"

namespace mirel::app::test {
namespace {

namespace keys = common::keys;
using transcription::ModelDownloadState;
using transcription::TranscriptionEngineState;
using transcription::TranscriptionEngineType;
using Phase = ModelDownloadState::Phase;
using UIKind = AppDelegate::NonRecordingUIState::Kind;

// Shared fixture for the load, download and language tests. Settings, configureEngine and alert
// answers must be in place before launch(), because the first model load runs inside it and takes
// them as they stand.
class LoadingTest : public AppCoreTest {
 protected:
  // Settles as well as launching, so work that is not held by a gate has run by the time this
  // returns. A test that needs an unlaunched delegate calls build() alone.
  void launch() {
    build();
    delegate->applicationDidFinishLaunching();
    settle();
  }
  // The setting is written before the event is posted because the event carries no identifier:
  // whoever handles it has to read the new selection from the settings.
  void changeModel(const std::string& id) {
    settings.setString(keys::selectedModel, id);
    bus.post(common::Constants::modelDidChange);
  }
};

// "none" counts as ready even though no load ran. Readiness alone therefore doesn't mean text can
// be produced; isTranscriptionDisabled() is what tells the two apart.
TEST_F(LoadingTest, NoneIsReadyWithoutTouchingTheEngine) {
  settings.setString(keys::selectedModel, "none");
  launch();
  EXPECT_EQ(delegate->modelState(), TranscriptionEngineState::ready());
  EXPECT_TRUE(models->isModelReady());
  EXPECT_EQ(statusItem->last(), "waveform");
  EXPECT_TRUE(delegate->isTranscriptionDisabled());
  EXPECT_EQ(log->count("voxtral.load"), 0u);
}

TEST_F(LoadingTest, AnUnknownIdentifierLoadsTheVoxtralFamily) {
  settings.setString(keys::selectedModel, "my-deleted-custom-model");
  launch();
  EXPECT_EQ(delegate->transcriptionEngineType(), TranscriptionEngineType::voxtral);
  EXPECT_EQ(log->count("voxtral.load"), 1u);
  EXPECT_EQ(delegate->modelState(), TranscriptionEngineState::ready());
  EXPECT_FALSE(delegate->isModelLoadInProgress());
}

// Without a Core ML runtime the catalogue hides the row, so the stored
// selection is an unlisted identifier like any other.
TEST_F(LoadingTest, AStoredEmbeddingGemmaSelectionLoadsTheVoxtralFamily) {
  settings.setString(keys::selectedModel, "embedding-gemma");
  launch();
  EXPECT_EQ(delegate->transcriptionEngineType(), TranscriptionEngineType::voxtral);
  EXPECT_EQ(log->count("voxtral.load"), 1u);
  // The fallback picks an engine but leaves the stored identifier alone, so the user's selection
  // is not overwritten by it.
  EXPECT_EQ(settings.string(keys::selectedModel), "embedding-gemma");
}

TEST_F(LoadingTest, WhisperToWhisperKeepsTheObjectAndUnloadsBeforeLoading) {
  settings.setString(keys::selectedModel, "tiny");
  launch();
  // Kept to compare identity after the change: tiny and base are both Whisper models, so the same
  // engine object must be unloaded and loaded again, not replaced.
  auto first = delegate->transcriptionEngine();
  ASSERT_EQ(delegate->transcriptionEngineType(), TranscriptionEngineType::whisper);
  // Drops the launch's own "whisper.load" entry. Without this the pump below would be satisfied at
  // once and the order check would compare against the wrong load.
  log->clear();
  changeModel("base");
  pump([&] { return log->count("whisper.load") == 1; });
  // The fake logs a load when it begins, not when it ends, so the count reaching 1 doesn't yet
  // mean the model is ready. Settling lets the load complete before the state is checked.
  settle();
  EXPECT_EQ(delegate->transcriptionEngine(), first);
  EXPECT_LT(log->indexOf("whisper.unload"), log->indexOf("whisper.load"));
  EXPECT_EQ(delegate->modelState(), TranscriptionEngineState::ready());
}

TEST_F(LoadingTest, AFailedLoadShowsTheFailureAndRetryLoadsAgain) {
  configureEngine = [](FakeEngine& e, TranscriptionEngineType) { e.loadError = "disk full"; };
  // Answers are button positions in the order the alert lists them: 0 opens the settings, 1
  // retries, 2 is OK. Two are needed because the retry fails as well and raises a second alert.
  alerts->answers = {1, 2};  // Retry, then OK
  base::LogCapture capture;
  launch();
  pump([&] { return alerts->requests.size() == 2; });
  settle();
  EXPECT_EQ(log->count("voxtral.load"), 2u);
  const auto& alert = alerts->requests.front();
  EXPECT_EQ(alert.message, "Failed to Load Model");
  EXPECT_EQ(alert.informativeText,
            "The transcription model could not be loaded: disk full\n\nRecording is unavailable until a model loads. "
            "Download a model, or choose one that is already downloaded or a local one, in Settings \u2192 Models.");
  EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Open Models Settings", "Retry", "OK"}));
  EXPECT_EQ(delegate->modelState(), TranscriptionEngineState::error("disk full"));
  EXPECT_EQ(statusItem->last(), "exclamationmark.triangle");
  // One line for the launch's load and one for the retry; the capture has to exist before launch()
  // to see the first.
  EXPECT_EQ(capture.count("Failed to load model: disk full"), 2u);
  EXPECT_FALSE(delegate->isModelLoadInProgress());
  // Recording stays unavailable, and the catalogue holds why for the popover.
  delegate->startRecording();
  EXPECT_EQ(printed.back(), "[Recording] startRecording() ABORTED: model not ready");
  EXPECT_EQ(models->loadError(), "disk full");
  EXPECT_FALSE(models->isModelReady());
}

TEST_F(LoadingTest, TheLoadFailureAlertOpensTheModelsSettings) {
  configureEngine = [](FakeEngine& e, TranscriptionEngineType) { e.loadError = "no such file"; };
  alerts->answers = {0};  // Open Models Settings
  int opened = 0;
  // Counts the routing event itself, so the test needs no settings window. The observer must be
  // registered before launch(), since the alert is answered during the load.
  base::ScopedObserver routing(bus, common::Constants::openModelsSettings, [&](const base::Event&) { ++opened; });
  launch();
  pump([&] { return opened > 0; });
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(log->count("voxtral.load"), 1u) << "no retry";
}

// The record button and the hot key say why nothing happens while no model is
// ready; the key also opens the popover, which holds the way to the Models tab,
// unless a load is still under way.
TEST_F(LoadingTest, ARefusedRecordingTellsTheUserWhy) {
  // One way for no model to be ready, with the text the user should then see. The cases run in
  // sequence on one fixture, so arrange builds a new delegate each time and nothing may rely on
  // counts starting at zero.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string body;
    bool opensPopover = true;
  };
  const std::vector<Case> cases = {
      {"load failed",
       [this] {
         configureEngine = [](FakeEngine& e, TranscriptionEngineType) { e.loadError = "disk full"; };
         alerts->answers = {2};  // OK
         launch();
       },
       "The transcription model could not be loaded: disk full\n\nDownload a model, or choose a downloaded one, "
       "in Settings \u2192 Models to record."},
      {"still loading",
       [this] {
         // The closed gate keeps the load running, so the delegate is still in progress when
         // recording is refused. The loop opens it again at the end of the case.
         configureEngine = [](FakeEngine& e, TranscriptionEngineType) { e.loadGate = std::make_shared<Latch>(); };
         build();
         delegate->applicationDidFinishLaunching();
         pump([&] { return delegate->isModelLoadInProgress(); });
       },
       "The transcription model is still loading. Try again in a moment.", false},
      {"never loaded",
       [this] { build(); },
       "No transcription model is ready. Download or choose one in Settings \u2192 Models to record."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    notifications->shown.clear();
    // The log is not cleared between cases, so the popover is counted as a difference from this
    // baseline.
    const std::size_t shownBefore = log->count("popover.show");
    // The hot key goes first. The second attempt through startRecording() must add a notification
    // but no further popover, which is why the same difference is expected after both calls.
    delegate->handleRecordingHotkeyDown();
    EXPECT_EQ(log->count("popover.show") - shownBefore, c.opensPopover ? 1u : 0u);
    delegate->startRecording();
    EXPECT_EQ(log->count("popover.show") - shownBefore, c.opensPopover ? 1u : 0u) << "the button itself is in it";
    ASSERT_EQ(notifications->shown.size(), 2u);
    for (const auto& [title, body] : notifications->shown) {
      EXPECT_EQ(title, "Cannot Start Recording");
      EXPECT_EQ(body, c.body);
    }
    EXPECT_EQ(delegate->recordingState(), AppDelegate::RecordingState::idle);
    // Releases a load still held by its gate before the next case builds another delegate. Engines
    // from the "load failed" case have no gate, hence the null check.
    for (auto& engine : engines) {
      if (engine->loadGate) engine->loadGate->open();
    }
    settle();
  }
}

TEST_F(LoadingTest, TwoQuickChangesLeaveTheNewerLoadInProgress) {
  settings.setString(keys::selectedModel, "tiny");
  launch();
  // Set after launch so the load of "tiny" runs freely and only engines created by the changes
  // below are held.
  configureEngine = [](FakeEngine& e, TranscriptionEngineType) { e.loadGate = std::make_shared<Latch>(); };
  // The second change supersedes the first before either unload finished.
  changeModel("voxtral");
  // An unlisted identifier resolves to Voxtral, so both changes ask for the same family. A single
  // "voxtral.load" thus proves that one of them gave up, where two would mean both had loaded.
  changeModel("embedding-gemma-unknown");
  pump([&] { return log->count("voxtral.load") == 1; });
  EXPECT_TRUE(delegate->isModelLoadInProgress());
  // Only the newer change loads (a Voxtral engine after the launch's two);
  // the first returned without loading.
  EXPECT_EQ(engines.size(), 3u);
  engines.back()->loadGate->open();
  pump([&] { return !delegate->isModelLoadInProgress(); });
}

TEST_F(LoadingTest, AnOlderLoadEndingLateDoesNotClearTheNewerFlag) {
  configureEngine = [](FakeEngine& e, TranscriptionEngineType) { e.loadGate = std::make_shared<Latch>(); };
  settings.setString(keys::selectedModel, "tiny");
  launch();
  pump([&] { return log->count("whisper.load") == 1; });
  // Keeps the first load's latch alive and reachable, because the engine's gate is replaced next.
  // Each load then waits on its own latch and the two can be ended in a chosen order.
  auto firstGate = engines.back()->loadGate;
  // Retry-like second load on the same engine while the first still runs.
  engines.back()->loadGate = std::make_shared<Latch>();
  auto secondGate = engines.back()->loadGate;
  delegate->loadTranscriptionModel(std::make_shared<std::stop_source>());
  pump([&] { return log->count("whisper.load") == 2; });
  firstGate->open();
  // Gives the older load every chance to finish and wrongly clear the flag. The flag belongs to
  // the newest load, so it must still be set while the second gate is closed.
  settle();
  EXPECT_TRUE(delegate->isModelLoadInProgress());
  secondGate->open();
  pump([&] { return !delegate->isModelLoadInProgress(); });
}

// Checks the whole chain in order: stop the recording, post-process it, unload the old engine,
// load the new one. Unloading earlier would take the engine away while the session's
// post-processing was still pending.
TEST_F(LoadingTest, AModelChangeFinishesARunningRecordingAndWaitsForItsPostProcessing) {
  launch();
  startRecordingReady();
  // Copied while the recording runs, so the session can be looked up in the store after it has
  // ended.
  const auto id = *delegate->transcriptState()->sessionId.get();
  log->clear();
  changeModel("tiny");
  // Finished as a stop: post-processing started, never cancelled.
  EXPECT_EQ(delegate->recordingState(), AppDelegate::RecordingState::idle);
  pump([&] { return postProcessor->jobs.size() == 1; });
  settle();
  // The job is still pending even after settling, so the old engine has to be loaded still. Only
  // finishAll() below lets the change go on.
  EXPECT_EQ(log->count("voxtral.unload"), 0u);
  EXPECT_TRUE(postProcessor->cancelled.empty());
  EXPECT_FALSE(store->loadSession(id)->isRecording);
  postProcessor->finishAll();
  pump([&] { return log->count("whisper.load") == 1; });
  EXPECT_LT(log->indexOf("post.finished"), log->indexOf("voxtral.unload"));
  EXPECT_LT(log->indexOf("voxtral.unload"), log->indexOf("whisper.load"));
}

TEST_F(LoadingTest, EngineStateReportsReachTheCatalogueAndTheIcon) {
  launch();
  base::LogCapture capture;
  // Reports are fed straight to the handler, with no load behind them. An error arriving this way
  // updates the catalogue, the icon and the log but raises no alert, unlike a failed load.
  delegate->handleEngineStateChange(TranscriptionEngineState::loading());
  EXPECT_TRUE(models->isModelLoading());
  delegate->handleEngineStateChange(TranscriptionEngineState::error("weights corrupt"));
  EXPECT_FALSE(models->isModelLoading());
  EXPECT_FALSE(models->isModelReady());
  EXPECT_EQ(statusItem->last(), "exclamationmark.triangle");
  EXPECT_EQ(capture.count("Model error: weights corrupt"), 1u);
  EXPECT_TRUE(alerts->requests.empty());
}

TEST_F(LoadingTest, StatusIconWithoutAButtonIsLogged) {
  build();
  statusItem->ready = false;  // before launch step 5
  base::LogCapture capture;
  delegate->updateStatusIcon(StatusIcon::idle);
  EXPECT_EQ(capture.count("Status item button unavailable when trying to update icon"), 1u);
  // A number with no icon of its own yields the warning triangle, the symbol also used for errors,
  // and not an empty name.
  EXPECT_EQ(statusSymbolName(9), "exclamationmark.triangle");
}

// ---- the download display ---------------------------------------------------

ModelDownloadState download(const std::string& id, Phase phase, double progress = 0.5) {
  // The status text contains the identifier, which lets the tests tell from the panel alone whose
  // download is being shown.
  ModelDownloadState s;
  s.modelId = id;
  s.phase = phase;
  s.progress = progress;
  s.status = "Downloading " + id;
  return s;
}

// Starts with "small" selected and loaded, so a download of "small" is the selected model's and
// every other identifier is a competing one.
class DownloadDisplayTest : public LoadingTest {
 protected:
  void SetUp() override {
    settings.setString(keys::selectedModel, "small");
    launch();
  }
  void post(const ModelDownloadState& s) { bus.post(common::Constants::modelDownloadStateDidChange, s); }
};

TEST_F(DownloadDisplayTest, TheSelectedModelsDownloadIsShownFirstThenTheOther) {
  post(download("base", Phase::started));
  EXPECT_EQ(downloadOverlay->status, "Downloading base");
  EXPECT_EQ(statusItem->last(), "arrow.down.circle");
  post(download("small", Phase::progress, 0.25));
  // Posted last and further along, yet the panel must stay on "small" at 0.25: being selected
  // decides, not the most recent event or the higher progress.
  post(download("base", Phase::progress, 0.75));
  EXPECT_EQ(downloadOverlay->status, "Downloading small");
  EXPECT_DOUBLE_EQ(downloadOverlay->progress, 0.25);
  EXPECT_EQ(downloadOverlay->indeterminate, false);
  post(download("small", Phase::finished, 1));
  EXPECT_EQ(downloadOverlay->status, "Downloading base");
  EXPECT_EQ(delegate->activeDownloadModelId(), "base");
  // A failed download is dropped just as a finished one is. With none left the panel hides and the
  // icon returns to idle, not to the error triangle.
  post(download("base", Phase::failed));
  EXPECT_FALSE(downloadOverlay->shown);
  EXPECT_EQ(statusItem->last(), "waveform");
  EXPECT_FALSE(delegate->activeDownloadModelId());
}

TEST_F(DownloadDisplayTest, ActiveDownloadFallsBackToTheFirstRemainingInOrder) {
  post(download("zeta", Phase::started));
  post(download("alpha", Phase::started));
  post(download("mid", Phase::started));
  post(download("mid", Phase::finished));
  // None of these is the selected model. With "mid" gone, "alpha" and "zeta" remain, and "alpha"
  // wins by name although "zeta" started first.
  EXPECT_EQ(delegate->activeDownloadModelId(), "alpha");
}

TEST_F(DownloadDisplayTest, TheSelectedModelFinishingDuringItsLoadShowsLoading) {
  // A load of "small" is in progress.
  delegate->handleEngineStateChange(TranscriptionEngineState::loading());
  configureEngine = nullptr;
  // The gate goes on the engine made at launch, since the load below reuses it. It stays closed
  // until the end so that the load spans every step between.
  engines.back()->loadGate = std::make_shared<Latch>();
  delegate->loadTranscriptionModel(std::make_shared<std::stop_source>());
  ASSERT_TRUE(delegate->isModelLoadInProgress());
  post(download("other", Phase::started));
  post(download("small", Phase::started));
  EXPECT_FALSE(downloadOverlay->shown);  // loading outranks downloads while in progress
  // The load is still running, but its state no longer says loading, so that rule stops matching
  // and the recorded downloads come through.
  delegate->handleEngineStateChange(TranscriptionEngineState::notReady());
  EXPECT_TRUE(downloadOverlay->shown);
  post(download("small", Phase::finished));
  EXPECT_FALSE(downloadOverlay->shown);
  EXPECT_EQ(statusItem->last(), "waveform");
  // "other" is still downloading, so deriving afresh without forceLoading gives downloading. The
  // panel was nevertheless hidden just above, because the selected model finishing during its own
  // load switches the display to loading.
  EXPECT_EQ(delegate->deriveNonRecordingUIState(false).kind, UIKind::downloading);
  engines.back()->loadGate->open();
  settle();
}

TEST_F(DownloadDisplayTest, SpeakerModelsShowIndeterminateAndMalformedEventsAreIgnored) {
  DiarizationDownloadState d{0.3, "Downloading speaker models", DiarizationDownloadState::Phase::progress};
  bus.post(common::Constants::diarizationDownloadStateDidChange, d);
  EXPECT_TRUE(downloadOverlay->shown);
  // The event does carry a progress of 0.3, but speaker models are shown without a measured bar.
  EXPECT_EQ(downloadOverlay->indeterminate, true);
  EXPECT_EQ(downloadOverlay->status, "Downloading speaker models");
  // A payload of the wrong type, no payload and a number are all tried. Each must leave the
  // current display untouched rather than clear it or throw.
  bus.post(common::Constants::modelDownloadStateDidChange, std::string("not a state"));
  bus.post(common::Constants::modelDownloadStateDidChange);
  bus.post(common::Constants::diarizationDownloadStateDidChange, 42);
  EXPECT_EQ(downloadOverlay->status, "Downloading speaker models");
  d.phase = DiarizationDownloadState::Phase::finished;
  bus.post(common::Constants::diarizationDownloadStateDidChange, d);
  EXPECT_FALSE(downloadOverlay->shown);
}

TEST_F(DownloadDisplayTest, DuringARecordingThePanelIsHiddenAndTheIconLeftAlone) {
  startRecordingReady();
  post(download("base", Phase::progress));
  EXPECT_FALSE(downloadOverlay->shown);
  EXPECT_EQ(statusItem->last(), "waveform.circle.fill");
}

// Inputs of one derivation. A row sets flags of lower-ranking rules too, so its expected kind
// shows which rule wins and not merely that the rule exists.
struct DeriveCase {
  const char* name;
  TranscriptionEngineState::Kind state;
  bool inProgress;
  bool forceLoading;
  bool download;
  bool diarization;
  UIKind expected;
};

class DeriveTest : public LoadingTest, public ::testing::WithParamInterface<DeriveCase> {};

TEST_P(DeriveTest, FirstMatchingRuleWins) {
  const DeriveCase& c = GetParam();
  // Holds any load a row starts, so it is still in progress when the state is derived.
  configureEngine = [](FakeEngine& e, TranscriptionEngineType) { e.loadGate = std::make_shared<Latch>(); };
  build();
  if (c.inProgress) delegate->loadTranscriptionModel(std::make_shared<std::stop_source>());
  // Applied after the load has started, so the row's state is the last one reported and replaces
  // whatever the load itself announced.
  delegate->handleEngineStateChange({c.state, c.state == TranscriptionEngineState::Kind::error ? "x" : ""});
  if (c.download) delegate->recordModelDownloadState(download("base", Phase::progress));
  if (c.diarization) {
    delegate->handleDiarizationDownloadState(
        base::Event{"", DiarizationDownloadState{0.1, "s", DiarizationDownloadState::Phase::started}});
  }
  EXPECT_EQ(delegate->deriveNonRecordingUIState(c.forceLoading).kind, c.expected);
  // No null check is needed here: the hook above gives each engine a gate.
  for (auto& e : engines) e->loadGate->open();
  settle();
}

using K = TranscriptionEngineState::Kind;
// The first five rows give the ranking: error, forced loading, loading with a load in progress,
// model download, speaker models. For example, "forced" has state ready and both downloads active,
// yet yields loadingModel. The names become part of the test names, so they must be unique and
// free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Rules, DeriveTest,
    ::testing::Values(DeriveCase{"errorFirst", K::error, true, true, true, true, UIKind::error},
                      DeriveCase{"forced", K::ready, false, true, true, true, UIKind::loadingModel},
                      DeriveCase{"loadingInProgress", K::loading, true, false, true, true, UIKind::loadingModel},
                      DeriveCase{"download", K::ready, false, false, true, true, UIKind::downloading},
                      DeriveCase{"speakerModels", K::ready, false, false, false, true, UIKind::downloadingDiarization},
                      DeriveCase{"loadingNotOurs", K::loading, false, false, false, false, UIKind::loadingModel},
                      DeriveCase{"ready", K::ready, false, false, false, false, UIKind::ready}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Voxtral settings and the language restart ------------------------------

struct VoxtralCase {
  // Stored values and the result expected from them. An empty optional means the engine keeps its
  // own value for that setting.
  const char* name;
  double penalty;
  std::int64_t window;
  std::int64_t bigrams;
  std::optional<float> expectedPenalty;
  std::optional<std::int64_t> expectedWindow;
  std::optional<std::int64_t> expectedBigrams;
};

class VoxtralSettingsTest : public ::testing::TestWithParam<VoxtralCase> {};

TEST_P(VoxtralSettingsTest, ClampsOrKeepsTheEnginesValue) {
  const VoxtralCase& c = GetParam();
  base::SettingsStore store{std::nullopt};
  // Defaults are registered first, then the row's values are stored over them, as in a store the
  // user has edited.
  common::registerDefaultSettings(store);
  store.setDouble(common::keys::voxtralRepetitionPenalty, c.penalty);
  store.setInteger(common::keys::voxtralRepetitionWindow, c.window);
  store.setInteger(common::keys::voxtralMaxConsecutiveBigrams, c.bigrams);
  // The same in every row: temperature must pass through whatever happens to the other three.
  store.setDouble(common::keys::voxtralTemperature, 0.4);
  const VoxtralSettings s = voxtralSettingsFrom(store);
  EXPECT_EQ(s.repetitionPenalty, c.expectedPenalty);
  EXPECT_EQ(s.repetitionWindow, c.expectedWindow);
  EXPECT_EQ(s.maxConsecutiveBigrams, c.expectedBigrams);
  EXPECT_FLOAT_EQ(s.temperature, 0.4f);
}

// Positive values are clamped: penalty to 1.0 through 3.0, window to 5 through 200, bigrams to at
// most 10. So 5.0 becomes 3.0 and a window of 2 becomes 5. Zero and negative values are not raised
// to the minimum but give an empty optional, so a window of 0 is not turned into 5.
INSTANTIATE_TEST_SUITE_P(Table, VoxtralSettingsTest,
                         ::testing::Values(VoxtralCase{"high", 5.0, 2, 25, 3.0f, 5, 10},
                                           VoxtralCase{"low", 0.5, 500, 1, 1.0f, 200, 1},
                                           VoxtralCase{"zeroKeeps", 0.0, 0, 0, std::nullopt, std::nullopt, std::nullopt},
                                           VoxtralCase{"negativeKeeps", -2.0, -3, -1, std::nullopt, std::nullopt,
                                                       std::nullopt},
                                           VoxtralCase{"inRange", 1.3, 30, 2, 1.3f, 30, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Begins each test inside a live streaming recording in English. The assertions at the end of
// SetUp are fatal, so a test body doesn't run if the stream never started.
class LanguageRestartTest : public LoadingTest {
 protected:
  void SetUp() override {
    configureEngine = [](FakeEngine& e, TranscriptionEngineType) {
      e.streams = true;
      // The text the engine hands back when a stream is ended, which the restart has to deal with.
      e.streamingFlush = "flushed words";
    };
    settings.setString(keys::selectedLanguage, "en");
    launch();
    startRecordingReady();
    settle();
    ASSERT_TRUE(delegate->isUsingStreamingTranscription());
    ASSERT_EQ(delegate->activeStreamingLanguage(), "en");
  }
};

TEST_F(LanguageRestartTest, RestartsOnceInTheNewLanguageAndOnlyLogsTheFlushedText) {
  base::LogCapture capture;
  // Holds the restart at the point where the old stream is ending, so the second language change
  // is certain to arrive during it.
  engine()->endStreamingGate = std::make_shared<Latch>();
  settings.setString(keys::selectedLanguage, "de");
  settings.setString(keys::selectedLanguage, "fr");  // during the restart: skipped
  EXPECT_EQ(capture.count("Streaming session restart already in progress, skipping"), 1u);
  engine()->endStreamingGate->open();
  pump([&] { return !delegate->isRestartingStreamingSession(); });
  // The restart keeps the language it began with, although the setting already reads "fr". The
  // skipped change is not queued, so stored and live language differ until another setting
  // changes.
  EXPECT_EQ(delegate->activeStreamingLanguage(), "de");
  EXPECT_EQ(engine()->languages().back(), "de");
  // One start for the recording itself and one for the restart; the skipped change adds none.
  EXPECT_EQ(log->count("voxtral.stream.start"), 2u);
  EXPECT_EQ(capture.count("Streaming session ended for language change, flushed text: 'flushed words'"), 1u);
  EXPECT_EQ(capture.count("Streaming session restarted with language 'de'"), 1u);
  // Logged, never stored: the chunks already carry that audio.
  EXPECT_TRUE(delegate->transcriptState()->segments.get().empty());
  EXPECT_TRUE(storedSession()->segments.empty());
  // Any later change finds the language different and restarts again.
  settings.setBool(keys::stealthModeEnabled, true);
  pump([&] { return log->count("voxtral.stream.start") == 3; });
  pump([&] { return !delegate->isRestartingStreamingSession(); });
  EXPECT_EQ(delegate->activeStreamingLanguage(), "fr");
  // Voxtral settings were applied before each live session.
  EXPECT_GE(voxtralApplied.size(), 3u);
}

TEST_F(LanguageRestartTest, ARestartEndingAfterTheStopIsDiscarded) {
  engine()->endStreamingGate = std::make_shared<Latch>();
  settings.setString(keys::selectedLanguage, "de");
  // Stops while the old stream is still being ended. When the gate opens, the restart finds the
  // recording over and must not start a stream nobody would end, so the count stays at the
  // original 1.
  delegate->stopRecordingAndFinalize();
  engine()->endStreamingGate->open();
  pump([&] { return !delegate->isRestartingStreamingSession(); });
  settle();
  EXPECT_EQ(log->count("voxtral.stream.start"), 1u);
  EXPECT_FALSE(delegate->activeStreamingLanguage());
}

TEST_F(LanguageRestartTest, OtherSettingsAndNonStreamingRecordingsDoNothing) {
  base::LogCapture capture;
  // The stored language still equals the live one, so this change has nothing to restart.
  settings.setBool(keys::stealthModeEnabled, true);
  settle();
  EXPECT_EQ(capture.countContaining("Language changed mid-recording"), 0u);
  delegate->stopRecordingAndFinalize();
  // Here the language does differ, but no stream is live after the stop. The capture spans the
  // whole test, so the final zero covers both halves.
  settings.setString(keys::selectedLanguage, "de");
  settle();
  EXPECT_EQ(capture.countContaining("Language changed mid-recording"), 0u);
}

}  // namespace
}  // namespace mirel::app::test
