// Launch, shut-down and the GPU pre-flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>

#include "app/core/gpu_preflight.h"
#include "app_core_fakes.h"
#include "base/logging.h"
#include "common/constants.h"
#include "llm/chat_model_speed.h"
#include "session/recording_journal.h"

namespace mirel::app::test {
namespace {

namespace keys = common::keys;
using transcription::TranscriptionEngineType;

class LaunchTest : public AppCoreTest {};

TEST_F(LaunchTest, RunsItsStepsInOrderAndTogglesThePopoverOnceHalfASecondLater) {
  settings.setBool(keys::llmEnabled, true);
  settings.setString(keys::llmProvider, "builtin");
  build();
  delegate->applicationDidFinishLaunching();
  pump([&] { return log->count("server.preload") == 1; });

  // Synchronous steps first, in their order; the tasks they started after.
  const std::vector<std::string> steps = {"probe",           "registerDefaults", "overlay.transcriptState",
                                          "statusItem.setUp", "hotkeys.setup",    "screenRecordingManager",
                                          "screenshotManager", "updater.launchCheck", "overlay.preCreate"};
  long previous = -1;
  for (const auto& step : steps) {
    const long at = log->indexOf(step);
    ASSERT_GE(at, 0) << step;
    EXPECT_GT(at, previous) << step;
    previous = at;
  }
  EXPECT_GT(log->indexOf("voxtral.load"), previous);
  EXPECT_GT(log->indexOf("server.start"), previous);
  EXPECT_LT(log->indexOf("server.start"), log->indexOf("server.preload"));
  EXPECT_EQ(bus.observerCount(common::Constants::modelDidChange), 1u);
  EXPECT_EQ(bus.observerCount(common::Constants::modelDownloadStateDidChange), 1u);
  EXPECT_EQ(bus.observerCount(common::Constants::diarizationDownloadStateDidChange), 1u);
  EXPECT_EQ(bus.observerCount(common::Constants::dictateEnabledDidChange), 1u);

  // No permission of any kind is asked for at launch.
  EXPECT_EQ(microphone->requests, 0);
  EXPECT_EQ(popover->toggles, 0);
  queue->advance(std::chrono::milliseconds(499));
  EXPECT_EQ(popover->toggles, 0);
  queue->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(popover->toggles, 1);
  queue->advance(std::chrono::seconds(5));
  EXPECT_EQ(popover->toggles, 1);
}

struct ServerCase {
  const char* name;
  GpuProbeResult::Outcome probe;
  bool llmEnabled;
  std::optional<std::string> provider;
  bool failStart;
  bool started;
  const char* logLine;  // expected exactly once, or null
};

class LaunchServerTest : public AppCoreTest, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(LaunchServerTest, StartsTheEmbeddedServerOnlyWhenItMay) {
  const ServerCase& c = GetParam();
  probe.outcome = c.probe;
  probe.error = "boom";
  settings.setBool(keys::llmEnabled, c.llmEnabled);
  if (c.provider) settings.setString(keys::llmProvider, *c.provider);
  settings.setString(keys::externalLLMModel, "qwen");
  server->failStart = c.failStart;
  base::LogCapture capture;
  build();
  delegate->applicationDidFinishLaunching();
  settle();
  pump([&] { return queue->pendingCount() == 0; });
  settle();
  EXPECT_EQ(log->count("server.start"), c.started ? 1u : 0u);
  EXPECT_EQ(log->count("server.preload"), c.started && !c.failStart ? 1u : 0u);
  if (c.logLine) EXPECT_EQ(capture.count(c.logLine), 1u);
  EXPECT_EQ(capture.countContaining("AI features enabled with external provider"),
            std::string(c.logLine ? c.logLine : "").find("external provider") != std::string::npos ? 1u : 0u);
  // A failed start leaves the features on.
  if (c.failStart) EXPECT_TRUE(settings.boolean(keys::llmEnabled));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchServerTest,
    ::testing::Values(
        ServerCase{"builtin", GpuProbeResult::Outcome::usable, true, "builtin", false, true,
                   "Embedded LLM server started on port 28100"},
        ServerCase{"builtinByDefault", GpuProbeResult::Outcome::usable, true, std::nullopt, false, true, nullptr},
        ServerCase{"failedStartOnlyLogged", GpuProbeResult::Outcome::usable, true, "builtin", true, true,
                   "Failed to start embedded LLM server: port taken"},
        ServerCase{"external", GpuProbeResult::Outcome::usable, true, "external", false, false,
                   "AI features enabled with external provider: http://localhost:11434, model: qwen"},
        ServerCase{"otherProvider", GpuProbeResult::Outcome::usable, true, "Builtin", false, false, nullptr},
        ServerCase{"llmOff", GpuProbeResult::Outcome::usable, false, "builtin", false, false, nullptr},
        ServerCase{"noDevice", GpuProbeResult::Outcome::noDevice, true, "builtin", false, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A launch that does not hold the single-instance lock leaves a session
// left recording and its journal alone (another process may be recording
// into them); the lock holder closes the session and rebuilds its audio.
TEST_F(LaunchTest, OnlyTheInstanceLockHolderRecoversInterruptedRecordings) {
  const auto folder = home.dataHome() / "Mirel" / "sessions";
  session::SessionStore::Dependencies storeDeps;
  storeDeps.sessionsDirectory = [folder] { return std::optional<std::filesystem::path>(folder); };
  storeDeps.now = [this] { return clock; };
  storeDeps.bus = &bus;
  for (const bool holdsLock : {false, true}) {
    SCOPED_TRACE(holdsLock ? "holds the lock" : "without the lock");
    // The other process's live recording: its session file and journal.
    base::EventBus otherBus;
    session::SessionStore::Dependencies otherDeps = storeDeps;
    otherDeps.bus = &otherBus;
    session::SessionStore other(otherDeps);
    const auto live = other.createSession("Live elsewhere", session::AudioSource::microphone);
    const auto journal = folder / session::RecordingJournal::fileName(live.id);
    {
      session::RecordingJournal writer(journal);
      writer.append(std::vector<float>(16'000, 0.25f));
      writer.sync();
    }
    ASSERT_TRUE(other.loadSession(live.id)->isRecording);
    const auto bytes = std::filesystem::file_size(journal);

    // This process starts on the same folder.
    store = std::make_unique<session::SessionStore>(storeDeps);
    auto deps = fakeDependencies();
    deps.recoverInterruptedRecordings = holdsLock;
    delegate = AppDelegate::create(std::move(deps));
    delegate->applicationDidFinishLaunching();
    if (holdsLock) {
      pump([&] { return !std::filesystem::exists(journal); });
      EXPECT_FALSE(store->loadSession(live.id)->isRecording);
      EXPECT_TRUE(store->loadSession(live.id)->audioFilePath.has_value());
    } else {
      settle();
      ASSERT_TRUE(std::filesystem::exists(journal));
      EXPECT_EQ(std::filesystem::file_size(journal), bytes);
      EXPECT_TRUE(store->loadSession(live.id)->isRecording);
      EXPECT_FALSE(store->loadSession(live.id)->audioFilePath.has_value());
    }
    delegate->applicationWillTerminate();
    settle();
    delegate.reset();
  }
}

TEST_F(LaunchTest, ShutDownAbandonsTheRecordingAndStopsTheServerWithoutWaiting) {
  build();
  delegate->applicationDidFinishLaunching();
  pump([&] { return log->count("voxtral.load") == 1; });
  settle();
  startRecordingReady();
  deliver(block(0.2f));
  const auto id = *delegate->transcriptState()->sessionId.get();

  delegate->applicationWillTerminate();
  EXPECT_EQ(delegate->recordingState(), AppDelegate::RecordingState::idle);
  EXPECT_FALSE(delegate->hasAutoSaveTimer());
  EXPECT_EQ(bus.observerCount(common::Constants::modelDidChange), 0u);
  EXPECT_EQ(bus.observerCount(common::Constants::dictateEnabledDidChange), 0u);
  pump([&] { return log->count("server.stop") == 1; });
  settle();
  // Stopped, never post-processed, no audio written.
  auto session = store->loadSession(id);
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->isRecording);
  EXPECT_TRUE(postProcessor->jobs.empty());
  EXPECT_FALSE(session->audioFilePath);
  EXPECT_FALSE(delegate->transcriptState()->sessionId.get());
}

// A quit asked for right after Stop keeps the loop running, shows
// "Finalizing" on the popover, and ends the run once the audio file is
// written and linked; asked again meanwhile, it quits at once.
TEST_F(LaunchTest, AQuitAfterStopWaitsInFinalizingUntilTheAudioIsLinked) {
  for (const bool askedTwice : {false, true}) {
    SCOPED_TRACE(askedTwice ? "asked twice" : "asked once");
    settings.setBool(keys::saveSessionAudio, true);
    build();
    startRecordingReady();
    for (int i = 0; i < 30; ++i) deliver(block(0.2f));
    const auto id = *delegate->transcriptState()->sessionId.get();
    std::vector<AppDelegate::QuitWait> waits;
    delegate->quitWaitChanged = [&](AppDelegate::QuitWait wait, double) { waits.push_back(wait); };
    delegate->stopRecordingAndFinalize();
    // The writer's report waits on the main queue: the save is still in flight.
    int quits = 0;
    const std::size_t shownBefore = log->count("popover.show");
    delegate->requestQuit([&] { ++quits; });
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(delegate->quitWait(), AppDelegate::QuitWait::finalizing);
    EXPECT_EQ(waits, std::vector<AppDelegate::QuitWait>{AppDelegate::QuitWait::finalizing});
    EXPECT_EQ(log->count("popover.show"), shownBefore + 1) << "the user sees what quit waits on";
    if (askedTwice) {
      delegate->requestQuit([&] { ADD_FAILURE() << "the first request's quit is the one that runs"; });
      EXPECT_EQ(quits, 1);
      delegate->applicationWillTerminate();
    } else {
      pump([&] { return quits == 1; });
      EXPECT_TRUE(store->loadSession(id)->audioFilePath.has_value()) << "linked before the run ends";
      delegate->requestQuit([&] { ADD_FAILURE() << "nothing runs after the quit"; });
      delegate->applicationWillTerminate();
    }
    settle();
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(alerts->requests.empty()) << "nothing to ask with the disk writing";
    delegate.reset();
  }
}

// Nothing in flight: the quit is immediate.
TEST_F(LaunchTest, AQuitWithNothingToSaveEndsAtOnce) {
  build();
  int quits = 0;
  delegate->requestQuit([&] { ++quits; });
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(delegate->quitWait(), AppDelegate::QuitWait::none);
  EXPECT_EQ(log->count("popover.show"), 0u);
}

TEST_F(LaunchTest, ShutDownCancelsTheModelLoad) {
  configureEngine = [](FakeEngine& e, TranscriptionEngineType) { e.loadGate = std::make_shared<Latch>(); };
  build();
  delegate->applicationDidFinishLaunching();
  pump([&] { return log->count("voxtral.load") == 1; });
  delegate->applicationWillTerminate();
  engines.front()->loadGate->open();
  settle();
  pump([&] { return !delegate->isModelLoadInProgress(); });
  EXPECT_TRUE(alerts->requests.empty());  // a cancelled load shows nothing
}

TEST_F(LaunchTest, DictateSwitchFollowsTheStoredSettingNotThePayload) {
  build();
  delegate->applicationDidFinishLaunching();
  settings.setBool(keys::dictateEnabled, true);
  bus.post(common::Constants::dictateEnabledDidChange, false);
  ASSERT_FALSE(hotkeys->dictate.empty());
  EXPECT_TRUE(hotkeys->dictate.back());
}

// ---- pre-flight -----------------------------------------------------------

struct PreflightCase {
  const char* name;
  std::optional<std::string> selected;
  std::string expectedSelection;
  bool switched;
};

class PreflightTest : public AppCoreTest, public ::testing::WithParamInterface<PreflightCase> {};

TEST_P(PreflightTest, AFailingProbeSwitchesLanguageFeaturesOffAndVoxtralToWhisper) {
  const PreflightCase& c = GetParam();
  probe = {GpuProbeResult::Outcome::noDevice, "gpu:0", ""};
  settings.setBool(keys::llmEnabled, true);
  settings.remove(keys::selectedModel);
  if (c.selected) settings.setString(keys::selectedModel, *c.selected);
  build();
  const std::size_t enginesBefore = engines.size();
  delegate->applicationDidFinishLaunching();

  EXPECT_FALSE(delegate->metalAvailable());
  EXPECT_FALSE(settings.boolean(keys::llmEnabled));
  EXPECT_EQ(settings.string(keys::selectedModel).value_or(""), c.expectedSelection);
  EXPECT_EQ(delegate->transcriptionEngineType() == TranscriptionEngineType::whisper, c.switched);
  EXPECT_EQ(engines.size() > enginesBefore, c.switched);
  ASSERT_FALSE(alerts->requests.empty());
  const auto& alert = alerts->requests.front();
  EXPECT_EQ(alert.message, "AI Features Unavailable");
  EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
  std::string expected = "MLX could not find a usable compute device on this computer.";
  if (c.switched) expected += "\n\nTranscription has been switched to Whisper.";
  expected +=
      "\nAI summarization and title generation have been disabled.\n\nYou can re-enable AI features in Settings "
      "once the issue is resolved.";
  EXPECT_EQ(alert.informativeText, expected);
  // The alert comes before the status item exists.
  EXPECT_LT(log->indexOf("probe"), log->indexOf("statusItem.setUp"));
  settle();
  EXPECT_EQ(log->count("server.start"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Selections, PreflightTest,
                         ::testing::Values(PreflightCase{"unset", std::nullopt, "tiny", true},
                                           PreflightCase{"voxtral", "voxtral", "tiny", true},
                                           PreflightCase{"largeV3", "large-v3", "large-v3", false},
                                           PreflightCase{"none", "none", "none", false},
                                           PreflightCase{"embeddingGemma", "embedding-gemma", "embedding-gemma", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the default engine's speed -------------------------------------------

struct EngineSpeedCase {
  const char* name;
  std::optional<std::string> selected;  // stored before the launch
  double gbps;                          // what the probe measures
  bool switched;
};

class EngineSpeedTest : public AppCoreTest, public ::testing::WithParamInterface<EngineSpeedCase> {};

TEST_P(EngineSpeedTest, OnlyTheDefaultIsSwitchedAndOnlyWhenAStepTakesLongerThanItsAudio) {
  const EngineSpeedCase& c = GetParam();
  settings.setBool(keys::llmEnabled, true);
  settings.remove(keys::selectedModel);
  if (c.selected) settings.setString(keys::selectedModel, *c.selected);
  readBandwidth = [gbps = c.gbps] { return gbps; };
  build();
  delegate->applicationDidFinishLaunching();

  EXPECT_EQ(log->count("bandwidth probe"), c.selected ? 0u : 1u) << "a stored choice needs no probe";
  EXPECT_TRUE(delegate->metalAvailable());
  EXPECT_TRUE(settings.boolean(keys::llmEnabled)) << "the language-model features stay on";
  if (!c.switched) {
    EXPECT_TRUE(alerts->requests.empty());
    EXPECT_EQ(settings.hasStoredValue(keys::selectedModel), c.selected.has_value());
    EXPECT_EQ(settings.string(keys::selectedModel), c.selected.value_or("voxtral"));
    return;
  }
  EXPECT_EQ(delegate->transcriptionEngineType(), TranscriptionEngineType::whisper);
  EXPECT_EQ(settings.string(keys::selectedModel), "tiny");
  ASSERT_EQ(alerts->requests.size(), 1u);
  EXPECT_EQ(alerts->requests[0].message, "Transcription Switched to Whisper");
  // 2 x 4.5 GB at 30 GB/s: 300 ms for 80 ms of speech.
  EXPECT_EQ(alerts->requests[0].informativeText,
            "This computer reads memory at 30.0 GB/s, so the default Voxtral model would need 300 ms for every 80 ms "
            "of speech and fall behind a recording.\n\nTranscription has been switched to Whisper.\n\nYou can "
            "choose Voxtral again in Settings.");
}

INSTANTIATE_TEST_SUITE_P(Machines, EngineSpeedTest,
                         ::testing::Values(EngineSpeedCase{"slowDefault", std::nullopt, 30.0, true},
                                           EngineSpeedCase{"fastDefault", std::nullopt, 120.0, false},
                                           EngineSpeedCase{"storedVoxtralOnASlowMachine", "voxtral", 30.0, false},
                                           EngineSpeedCase{"storedWhisper", "small", 30.0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the default chat model's speed ----------------------------------------

TEST_F(LaunchTest, WithNoChatModelChosenTheLargestThatFitsThisMachineIsStoredAndLogged) {
  base::LogCapture capture;
  settings.remove(keys::llmModel);
  sgemmRate = [] { return 2000.0; };
  readBandwidth = [] { return 100.0; };
  settings.setString(keys::selectedModel, "tiny");
  build();
  delegate->applicationDidFinishLaunching();
  EXPECT_EQ(settings.string(keys::llmModel), "llama3.2");
  EXPECT_EQ(log->count("server.adopt llama3.2"), 1u) << "the server preloads the choice, not the default";
  char seconds[16];
  std::snprintf(seconds, sizeof seconds, "%.0f",
                llm::combinedRequestSeconds(*llm::builtInChatModelShape("llama3.2"), llm::MachineSpeed{2000.0, 100.0}));
  EXPECT_EQ(capture.countContaining(std::string("Default chat model check: Llama 3.2 3B is the largest that fits this "
                                                "machine (2000 GFLOP/s, 100.0 GB/s: the longest request takes about ") +
                                    seconds + " s of 180 s)"),
            1u);
}

TEST_F(LaunchTest, AStoredChatModelIsNeverChangedAndAMachineThatFitsTheDefaultKeepsIt) {
  base::LogCapture capture;
  int probes = 0;
  sgemmRate = [&] {
    ++probes;
    return 50.0;
  };
  readBandwidth = [] { return 10.0; };
  settings.setString(keys::selectedModel, "tiny");
  settings.setString(keys::llmModel, "qwen3");
  build();
  delegate->applicationDidFinishLaunching();
  EXPECT_EQ(settings.string(keys::llmModel), "qwen3");
  EXPECT_EQ(probes, 0) << "a stored choice needs no probe";
  EXPECT_EQ(capture.countContaining("Default chat model check"), 0u);

  // A machine fast enough for the default: nothing is stored.
  settings.remove(keys::llmModel);
  sgemmRate = [] { return 10000.0; };
  readBandwidth = [] { return 400.0; };
  build();
  delegate->applicationDidFinishLaunching();
  EXPECT_FALSE(settings.hasStoredValue(keys::llmModel));
  EXPECT_EQ(capture.countContaining("Default chat model check: Qwen 2.5 7B fits this machine"), 1u);
  const auto entries = log->entries();
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const std::string& e) { return e.starts_with("server.adopt"); }),
            0);
}

TEST_F(LaunchTest, AFrameworkThatCannotStartNamesTheSystemAndTheError) {
  probe = {GpuProbeResult::Outcome::failedToStart, "cpu:0", "no kernels"};
  build();
  delegate->applicationDidFinishLaunching();
  ASSERT_FALSE(alerts->requests.empty());
  EXPECT_EQ(alerts->requests.front().informativeText.substr(0, 160),
            std::string("The MLX array framework could not start on this system (Debian GNU/Linux 12 (bookworm)): no "
                        "kernels.\n\nPlease update to the latest version of Mirel, or update your system.\n\n"
                        "Transcription has been switched to Whisper.")
                .substr(0, 160));
}

TEST(GpuPreflight, TheRealProbePassesOnThisMachineAndLogsTheDevice) {
  const GpuProbeResult result = probeMlx();
  EXPECT_EQ(result.outcome, GpuProbeResult::Outcome::usable) << result.error;
  EXPECT_FALSE(result.device.empty());
  EXPECT_FALSE(operatingSystemName().empty());
}

TEST_F(LaunchTest, ARealProbeLaunchKeepsLanguageFeaturesOn) {
  base::LogCapture capture;
  settings.setBool(keys::llmEnabled, true);
  build();
  // The fixture's probe stands in for MLX; this one asks it.
  const GpuProbeResult real = probeMlx();
  probe = real;
  EXPECT_TRUE(delegate->runMetalPreflight());
  EXPECT_EQ(capture.count("MLX pre-flight check passed (device: " + real.device + ")"), 1u);
  EXPECT_TRUE(settings.boolean(keys::llmEnabled));
}

// What a killed run left half written is removed at launch: only this
// application's own temporary names, in its own folders, from before this
// process; everything else stays.
TEST_F(LaunchTest, RemovesItsOwnStaleTemporaryFilesOnly) {
  namespace fs = std::filesystem;
  const fs::path sessions = home.dataHome() / "Mirel" / "sessions";
  const fs::path profiles = home.dataHome() / "Mirel" / "voice_profiles";
  fs::create_directories(profiles);
  const std::string id = base::Uuid::random().toString();
  const std::vector<fs::path> stale = {
      sessions / ("." + id + ".json.gz.tmp-0123456789ab"),
      sessions / ("." + id + ".m4a.tmp-0123456789abcdef"),
      profiles / ".profiles.json.tmp-0123456789ab",
      profiles / ("." + id + ".wav.tmp-0123456789ab"),
  };
  const std::vector<fs::path> kept = {
      sessions / ".notes.txt.tmp-0123456789ab",                         // not a name of ours
      sessions / ("." + base::Uuid::random().toString() + ".json.gz"),  // no temporary suffix
      sessions / "videos" / ("." + id + ".m4a.tmp-0123456789ab"),      // not one of our folders
      profiles / ".settings.json.tmp-0123456789ab",                     // ours, but not kept here
      home.root() / (".profiles.json.tmp-0123456789ab"),
  };
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const auto* list : {&stale, &kept}) {
    for (const auto& file : *list) {
      fs::create_directories(file.parent_path());
      mirel::test::writeFile(file, "half written");
      fs::last_write_time(file, past);
    }
  }
  // Written by this process, perhaps still being written: kept.
  const fs::path fresh = sessions / ("." + id + ".json.gz.tmp-fedcba987654");
  mirel::test::writeFile(fresh, "being written");

  build();
  delegate->applicationDidFinishLaunching();
  pump([&] { return std::none_of(stale.begin(), stale.end(), [](const fs::path& f) { return fs::exists(f); }); });
  settle();
  for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_TRUE(fs::exists(fresh));
}

}  // namespace
}  // namespace mirel::app::test
