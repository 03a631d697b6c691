// The settings window's state and actions without QML, over real services.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>

#include "base/logging.h"
#include "common/constants.h"
#include "settings_fixture.h"
#include "ui/settings/audio_tab_view_model.h"
#include "ui/settings/general_tab_view_model.h"

namespace mirel::ui::settings::test {
namespace {

using session::AudioSource;
namespace Constants = common::Constants;

// Only names the suite. Each test gets a fresh fixture, so settings, pending tabs and observers
// never carry over from one test to the next.
class SettingsWindowState : public SettingsFixture {};

// ---- tab routing ----

TEST_F(SettingsWindowState, APendingTabSelectsItsTabAtOpeningAndIsCleared) {
  // Set before the window is made: construction leaves the request alone, and only
  // settingsOnAppear() takes it. That is why the tab still reads general in between.
  pendingTab = "tags";
  auto window = makeWindow();
  EXPECT_EQ(window->selectedTab(), "general");
  window->settingsOnAppear();
  EXPECT_EQ(window->selectedTab(), "tags");
  EXPECT_FALSE(pendingTab);
}

TEST_F(SettingsWindowState, NotificationsSwitchTheOpenWindowAndClearTheirOwnPendingTab) {
  auto window = makeWindow();
  window->settingsOnAppear();
  // No queue run follows the post: the window's observer switches the tab before post() returns.
  bus.post(Constants::openVoiceProfilesSettings);
  EXPECT_EQ(window->selectedTab(), "voiceProfiles");
  // The popover sets the pending tab and posts; the open window honours it
  // now, so a later opening does not jump there again.
  pendingTab = "tags";
  // The tab follows from the event's name alone; the string sent along must not influence it.
  bus.post(Constants::openTagManagerSettings, std::string("ignored object"));
  EXPECT_EQ(window->selectedTab(), "tags");
  EXPECT_FALSE(pendingTab);
  // Another tab's request stays pending.
  pendingTab = "ai";
  // This event selects voiceProfiles, which does not match the pending "ai". A handler that
  // cleared any pending tab would lose that request.
  bus.post(Constants::openVoiceProfilesSettings);
  EXPECT_EQ(pendingTab, "ai");
}

TEST_F(SettingsWindowState, RaisingTheOpenWindowTakesAPendingTabAndAPlainRaiseKeepsTheTab) {
  auto window = makeWindow();
  window->settingsOnAppear();
  window->selectTab("audio");
  pendingTab = "ai";  // no notification for this one
  window->applyPendingTab();
  EXPECT_EQ(window->selectedTab(), "ai");
  EXPECT_FALSE(pendingTab);
  // With nothing pending the call must leave the selection alone, not fall back to general.
  window->applyPendingTab();
  EXPECT_EQ(window->selectedTab(), "ai");
}

TEST_F(SettingsWindowState, AClosedWindowHearsNothingAndTheNextOneStartsOnGeneral) {
  auto window = makeWindow();
  window->selectTab("audio");
  // The window subscribes when it is constructed; settingsOnAppear() has not run yet here.
  EXPECT_EQ(bus.observerCount(Constants::openTagManagerSettings), 1u);
  window.reset();
  // Destroying the window has to drop its subscription, or the post below would call into a dead
  // object.
  EXPECT_EQ(bus.observerCount(Constants::openTagManagerSettings), 0u);
  bus.post(Constants::openTagManagerSettings);
  window = makeWindow();
  window->settingsOnAppear();
  // The audio tab chosen in the first window is not remembered: the selection lives in the window,
  // not in the store.
  EXPECT_EQ(window->selectedTab(), "general");
  window->selectTab("no such tab");  // not checked against the list
  EXPECT_EQ(window->selectedTab(), "no such tab");
  EXPECT_EQ(window->tabs().size(), 9);
}

// ---- showing: refreshes and permissions ----

TEST_F(SettingsWindowState, EachShowingRefreshesModelsSourcesAndBothPermissions) {
  // Atomic because the probes run on pool threads while the test reads the counts.
  std::atomic<int> accessibility{0}, screen{0};
  accessibilityProbe = [&] { ++accessibility; return std::optional<std::string>(); };
  screenRecordingProbe = [&] { ++screen; return std::optional<std::string>(); };
  int modelRefreshes = 0;
  auto m = models->modelsChanged.connect([&] { ++modelRefreshes; });
  base::LogCapture log;
  for (int showing = 1; showing <= 2; ++showing) {
    auto window = makeWindow();
    window->settingsOnAppear();
    // Checked straight after settingsOnAppear(), so the model and source refreshes must happen
    // inside that call. Only the permission probes are waited for.
    EXPECT_EQ(modelRefreshes, showing);
    EXPECT_EQ(log.countContaining("Refreshed available sources"), static_cast<std::size_t>(showing));
    // A permission turns true once its probe has answered and the queue has delivered the result.
    // Waiting for both makes the counts below final for this showing, before the next window
    // starts new probes.
    ASSERT_TRUE(waitFor([&] { return window->hasAccessibilityPermission() && window->hasScreenRecordingPermission(); }));
    EXPECT_EQ(accessibility, showing);
    EXPECT_EQ(screen, showing);
  }
}

TEST_F(SettingsWindowState, AHeldProbeLeavesTheWindowUsableUntilItAnswers) {
  auto held = std::make_shared<HeldProbe>();
  // The held probe occupies one of the pool's two threads; the other is left to answer the
  // accessibility probe. With a single thread the wait below could time out.
  screenRecordingProbe = [held] { return (*held)(); };
  auto window = makeWindow();
  QSignalSpy changes(window.get(), &SettingsViewModel::permissionsChanged);
  window->settingsOnAppear();  // returns while the probe waits
  ASSERT_TRUE(waitFor([&] { return held->calls() == 1 && window->hasAccessibilityPermission(); }));
  EXPECT_FALSE(window->hasScreenRecordingPermission());
  // An unanswered probe reads as not granted with an empty reason, so the window does not show a
  // failure it has not been told about.
  EXPECT_EQ(window->screenRecordingStatus(), "");
  held->answer("Connection refused");
  ASSERT_TRUE(waitFor([&] { return window->screenRecordingStatus() == "Connection refused"; }));
  EXPECT_FALSE(window->hasScreenRecordingPermission());
  // One signal for the accessibility grant and one for the screen recording reason. Starting the
  // probes must not emit a signal of its own.
  EXPECT_EQ(changes.count(), 2);
}

TEST_F(SettingsWindowState, TheScreenRecordingRowShowsTheSoundServersReason) {
  screenRecordingProbe = nullptr;  // the audio-source manager's check
  soundServerContent = [] { return std::optional<std::string>("Connection refused"); };
  auto window = makeWindow();
  window->refreshPermissions();
  // The check runs on the pool, so refreshPermissions() returns before there is a reason to read.
  ASSERT_TRUE(waitFor([&] { return !window->screenRecordingStatus().isEmpty(); }));
  EXPECT_EQ(window->screenRecordingStatus(), "Connection refused");
  EXPECT_FALSE(window->hasScreenRecordingPermission());
  // Replaced only after the first answer has arrived, so the earlier check is no longer calling
  // the function being cleared.
  soundServerContent = nullptr;
  window->refreshPermissions();
  ASSERT_TRUE(waitFor([&] { return window->hasScreenRecordingPermission(); }));
  // A grant has to erase the reason of the earlier failure, or the row would show both.
  EXPECT_EQ(window->screenRecordingStatus(), "");
}

TEST_F(SettingsWindowState, AProbeAnsweringAfterTheWindowClosedTouchesNothing) {
  auto held = std::make_shared<HeldProbe>();
  accessibilityProbe = [held] { return (*held)(); };
  auto window = makeWindow();
  window->refreshPermissions();
  ASSERT_TRUE(waitFor([&] { return held->calls() == 1; }));
  // The window goes while the worker is still blocked inside the probe, which guarantees that the
  // answer comes too late for it.
  window.reset();
  // Must come before the shutdown: the worker cannot finish until the probe is answered.
  held->answer(std::nullopt);
  // Once the pool has ended, the late result has been handed over, so the queue run below would
  // deliver it. The test has no expectation of its own; it passes if nothing touches the destroyed
  // window.
  pool.shutdown();
  queue->runPending();
}

// ---- the error alert ----

TEST_F(SettingsWindowState, TheErrorAlertNeedsATextAndShowError) {
  auto window = makeWindow();
  // The alert needs both the flag and a text. Here the flag is set with an empty message, so
  // nothing is shown; reportError() below supplies both at once.
  window->setShowError(true);
  EXPECT_FALSE(window->errorAlertShown());
  window->setShowError(false);
  window->reportError("<b>not markup</b>");
  EXPECT_TRUE(window->errorAlertShown());
  EXPECT_EQ(window->errorMessage(), "<b>not markup</b>");
  window->setShowError(false);
  EXPECT_FALSE(window->errorAlertShown());
}

// ---- speaker detection ----

TEST_F(SettingsWindowState, SwitchingSpeakerDetectionOnPreparesTheModelsOnce) {
  // Starts from off, so that switching on is a real change and the section count can be seen to
  // grow.
  store.setBool(common::keys::speakerDetectionEnabled, false);
  auto window = makeWindow();
  AudioTabViewModel& audio = *window->audio();
  EXPECT_EQ(audio.sectionCount(), 6);
  audio.setSpeakerDetectionEnabled(true);
  // The two extra sections appear with the switch itself and do not wait for the models.
  EXPECT_EQ(audio.sectionCount(), 8);
  // callCount() rises when the preparation starts, not when it ends. The absence of an alert
  // therefore means something only after the shutdown and the queue run that follow.
  ASSERT_TRUE(waitFor([&] { return diarization->callCount() == 1; }));
  pool.shutdown();  // the preparation has ended
  queue->runPending();
  EXPECT_EQ(diarization->callCount(), 1);
  EXPECT_FALSE(window->errorAlertShown());
  audio.setSpeakerDetectionEnabled(false);  // off prepares nothing
  audio.setSpeakerDetectionEnabled(false);
  EXPECT_EQ(diarization->callCount(), 1);
  EXPECT_EQ(audio.sectionCount(), 6);
}

TEST_F(SettingsWindowState, AFailedPreparationShowsTheErrorAndTheSwitchStaysOn) {
  store.setBool(common::keys::speakerDetectionEnabled, false);
  diarization->failure = "The model hub could not be reached";
  auto window = makeWindow();
  window->audio()->setSpeakerDetectionEnabled(true);
  // The exception is thrown on a pool thread and reaches the window through the main queue, which
  // waitFor() runs.
  ASSERT_TRUE(waitFor([&] { return window->errorAlertShown(); }));
  EXPECT_EQ(window->errorMessage(),
            "Failed to download speaker detection models: The model hub could not be reached");
  // A failed download does not roll the setting back, neither in the view model nor in the store.
  EXPECT_TRUE(window->audio()->speakerDetectionEnabled());
  EXPECT_TRUE(store.boolean(common::keys::speakerDetectionEnabled));
}

TEST_F(SettingsWindowState, TheApplicationsStandInReportsThatSpeakerDetectionIsMissing) {
  store.setBool(common::keys::speakerDetectionEnabled, false);
  auto standIn = speakers::makeNoSpeakerDiarization();
  std::string expected;
  // The expected text is taken from the service itself, so the test does not depend on its
  // wording. The check after the block makes sure it did throw; otherwise a bare prefix would
  // count as the right message.
  try {
    standIn->prepareModels();
  } catch (const std::exception& e) {
    expected = e.what();
  }
  ASSERT_FALSE(expected.empty());
  auto window = makeWindow(standIn);
  window->audio()->setSpeakerDetectionEnabled(true);
  ASSERT_TRUE(waitFor([&] { return window->errorAlertShown(); }));
  EXPECT_EQ(window->errorMessage().toStdString(), "Failed to download speaker detection models: " + expected);
}

TEST_F(SettingsWindowState, ASecondSwitchOnWaitsForThePreparationInFlightAndSharesItsOutcome) {
  store.setBool(common::keys::speakerDetectionEnabled, false);
  // Closed before the first switch-on, or the first preparation could end before the second one
  // arrives and nobody would wait.
  diarization->hold();
  diarization->failure = "offline";
  auto window = makeWindow();
  AudioTabViewModel& audio = *window->audio();
  audio.setSpeakerDetectionEnabled(true);
  audio.setSpeakerDetectionEnabled(false);
  audio.setSpeakerDetectionEnabled(true);
  // Both pool threads are now inside prepareModels(): one stands at the closed gate, and the other
  // has found a preparation running and waits for its outcome. Releasing earlier could turn the
  // second call into a separate preparation.
  ASSERT_TRUE(waitFor([&] { return diarization->callCount() == 2 && diarization->waiterCount() == 1; }));
  EXPECT_FALSE(window->errorAlertShown()) << "nothing reported while the first one runs";
  // Attached before the release, so that neither report can slip past the spy.
  QSignalSpy errors(window.get(), &SettingsViewModel::errorChanged);
  diarization->release();
  // Both calls throw the same "offline", the waiter from the saved outcome. The wait asks for
  // exactly two signals, so one swallowed report would make it time out.
  ASSERT_TRUE(waitFor([&] { return errors.count() == 2; }));
  EXPECT_EQ(window->errorMessage(), "Failed to download speaker detection models: offline");
}

TEST_F(SettingsWindowState, APreparationEndingAfterTheWindowClosedRaisesNothing) {
  store.setBool(common::keys::speakerDetectionEnabled, false);
  diarization->hold();
  diarization->failure = "offline";
  auto window = makeWindow();
  window->audio()->setSpeakerDetectionEnabled(true);
  ASSERT_TRUE(waitFor([&] { return diarization->callCount() == 1; }));
  // The window is destroyed while the preparation is held at the gate, so its failure can only
  // arrive afterwards. Release must then come before the shutdown, since the worker blocks until
  // the gate opens.
  window.reset();
  diarization->release();
  pool.shutdown();
  queue->runPending();  // the outcome finds no window
  // Error state belongs to a window; a new one must not inherit the failure of a preparation begun
  // by its predecessor.
  window = makeWindow();
  EXPECT_FALSE(window->errorAlertShown());
}

// ---- diarization tuning ----

TEST_F(SettingsWindowState, ResetToDefaultsStoresTheFourValuesAndTheLabelsFollow) {
  auto window = makeWindow();
  AudioTabViewModel& audio = *window->audio();
  window->binding(std::string_view("diarizationClusteringThreshold"))->setValue(0.85);
  window->binding(std::string_view("diarizationMinSegmentDuration"))->setValue(2.5);
  // The pickers store what is chosen, even a minimum above the maximum.
  window->binding(std::string_view("diarizationMinSpeakers"))->setValue(8);
  window->binding(std::string_view("diarizationMaxSpeakers"))->setValue(2);
  EXPECT_EQ(store.integer("diarizationMinSpeakers"), 8);
  EXPECT_EQ(store.integer("diarizationMaxSpeakers"), 2);
  EXPECT_EQ(audio.clusteringThresholdLabel(), "0.85");
  // Attached after the edits above, so it hears only the changes made by the reset.
  QSignalSpy labels(&audio, &AudioTabViewModel::labelsChanged);
  const bool detection = store.boolean("speakerDetectionEnabled");
  audio.resetDiarizationTuning();
  // Looks at what was written, not at what a read returns. A reset that merely removed the keys
  // would read the same through the registered defaults but fail here. The speaker counts must
  // also be stored as integers, not as 0.0.
  EXPECT_EQ(store.storedValue("diarizationClusteringThreshold"), base::SettingsStore::Value(0.6));
  EXPECT_EQ(store.storedValue("diarizationMinSpeakers"), base::SettingsStore::Value(std::int64_t{0}));
  EXPECT_EQ(store.storedValue("diarizationMaxSpeakers"), base::SettingsStore::Value(std::int64_t{0}));
  EXPECT_EQ(store.storedValue("diarizationMinSegmentDuration"), base::SettingsStore::Value(1.0));
  // The reset covers the tuning values only; the detection switch keeps whatever it had.
  EXPECT_EQ(store.boolean("speakerDetectionEnabled"), detection);
  EXPECT_GE(labels.count(), 2);
  EXPECT_EQ(audio.clusteringThresholdLabel(), "0.60");
  EXPECT_EQ(audio.minSegmentDurationLabel(), "1.0s");
  const QVariantList options = audio.speakerCountOptions();
  // Auto, stored as 0, followed by 1 to 10: eleven entries, where the last index, 10, also holds
  // the value 10.
  ASSERT_EQ(options.size(), 11);
  EXPECT_EQ(options[0].toMap()["label"], "Auto");
  EXPECT_EQ(options[10].toMap()["value"], 10);
}

// ---- General tab ----

TEST_F(SettingsWindowState, TheVoxtralSectionFollowsTheSelectedModel) {
  store.setString(common::keys::selectedModel, "base");
  auto window = makeWindow();
  GeneralTabViewModel& general = *window->general();
  EXPECT_EQ(general.sectionCount(), 4) << "no Updates section with the package manager's updater";
  QSignalSpy sections(&general, &GeneralTabViewModel::sectionsChanged);
  // Writes the setting from another thread. The join comes first, so the change is already waiting
  // when the main queue runs; the view model is expected to hear it there, and once.
  std::thread([&] { store.setString(common::keys::selectedModel, "voxtral"); }).join();
  queue->runPending();
  EXPECT_EQ(sections.count(), 1);
  EXPECT_TRUE(general.showsVoxtralSection());
  EXPECT_EQ(general.sectionCount(), 5);
}

TEST_F(SettingsWindowState, HotKeysReadByNameWhileTheStoreHoldsThemUnwritten) {
  auto window = makeWindow();
  EXPECT_EQ(window->general()->hotkeyText(), "Ctrl+Alt+Space");
  EXPECT_EQ(window->general()->dictateHotkeyText(), "Super+Alt+Space");
  // Showing a hot key must not write it. The names above are defaults, and a stored copy would
  // freeze them as if the user had chosen them.
  EXPECT_FALSE(store.hasStoredValue(common::keys::hotkeyDisplay));
  EXPECT_FALSE(store.hasStoredValue(common::keys::dictateHotkeyDisplay));
}

TEST_F(SettingsWindowState, WhereNoHotKeyCanWorkTheCommandsToBindAreShownAndCopied) {
  for (const bool portalLess : {false, true}) {
    // Captures the flag by value because the function outlives the loop: the window made after it
    // calls the last one, which answers true.
    showsActionCommands = [portalLess] { return portalLess; };
    auto window = makeWindow();
    GeneralTabViewModel& general = *window->general();
    EXPECT_EQ(general.showsActionCommands(), portalLess);
    // The commands themselves do not depend on the portal; only whether they are shown does.
    EXPECT_EQ(general.recordingCommand(), "mirel --toggle-recording");
    EXPECT_EQ(general.dictationCommand(), "mirel --toggle-dictation");
  }
  auto window = makeWindow();
  // Without a GUI application there is no clipboard: nothing happens.
  window->general()->copyCommand(window->general()->dictationCommand());
  // The cast gives null when the tests run under a plain QCoreApplication. The clipboard may be
  // read only with a GUI application, so the check is skipped there.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard), "mirel --toggle-dictation");
}

TEST_F(SettingsWindowState, TheDictationSwitchStoresThenAnnounces) {
  auto window = makeWindow();
  GeneralTabViewModel& general = *window->general();
  // Reading the store inside the callback proves the order. Switching off must record {false,
  // false}; announcing before storing would record {false, true}, since the store would still hold
  // the old value.
  std::vector<std::pair<bool, bool>> heard;  // (payload, store at the time)
  auto token = bus.addObserver(Constants::dictateEnabledDidChange, [&](const base::Event& e) {
    const bool* flag = e.objectAs<bool>();
    // A null pointer means the event carried no bool. The assertion leaves only the callback, but
    // it still fails the test.
    ASSERT_NE(flag, nullptr);
    heard.emplace_back(*flag, store.boolean(common::keys::dictateEnabled));
  });
  ASSERT_TRUE(general.dictateEnabled());
  general.setDictateEnabled(false);
  general.setDictateEnabled(true);
  // The observer refers to the local vector, and the bus belongs to the fixture and outlives it.
  bus.removeObserver(token);
  EXPECT_EQ(heard, (std::vector<std::pair<bool, bool>>{{false, false}, {true, true}}));
}

TEST_F(SettingsWindowState, EngineSlidersAndTheOverlayPicker) {
  auto window = makeWindow();
  GeneralTabViewModel& general = *window->general();
  const struct {
    double temperature;
    const char* label;
  } temperatures[] = {{0, "0.0 (Greedy)"}, {0.03, "0.03 (Low)"}, {0.05, "0.05 (Low)"},
                      {0.35, "0.35 (High)"}, {0.6, "0.60 (Very High)"}, {-0.1, "-0.10 (Greedy)"}};
  for (const auto& t : temperatures) {
    // Written straight to the store: the label is derived from the current setting on each read,
    // not from a copy the view model took when it was made.
    store.setDouble(common::keys::voxtralTemperature, t.temperature);
    EXPECT_EQ(general.temperatureLabel(), t.label);
  }
  SettingBinding* repetitionWindow = window->binding(std::string_view("voxtralRepetitionWindow"));
  // A slider delivers a double even for a whole number. The binding must convert it to the
  // setting's integer type, or the typed comparison further down would see 1.0 in place of 1.
  repetitionWindow->setValue(5.0);
  EXPECT_EQ(store.integer("voxtralRepetitionWindow"), 5);
  EXPECT_EQ(general.repetitionWindowLabel(), "5 tokens");
  repetitionWindow->setValue(200.0);
  EXPECT_EQ(general.repetitionWindowLabel(), "200 tokens");
  window->binding(std::string_view("voxtralMaxConsecutiveBigrams"))->setValue(1.0);
  EXPECT_EQ(store.storedValue("voxtralMaxConsecutiveBigrams"), base::SettingsStore::Value(std::int64_t{1}));
  EXPECT_EQ(general.bigramsLabel(), "1");

  store.setString(common::keys::overlayMode, "transcription");
  EXPECT_TRUE(general.overlayPickerEnabled());
  window->binding(std::string_view("stealthModeEnabled"))->setValue(true);
  // Stealth mode disables the picker without touching its setting, so the mode is still there when
  // stealth mode ends.
  EXPECT_FALSE(general.overlayPickerEnabled());
  EXPECT_EQ(window->binding(std::string_view("overlayMode"))->value(), "transcription");
}

TEST_F(SettingsWindowState, TheInertUpdaterNeverChecksAndAFakeOneDoes) {
  {
    // The scope ends this window before the controller is replaced, so no window is left over from
    // the old one.
    auto window = makeWindow();
    GeneralTabViewModel& general = *window->general();
    EXPECT_FALSE(general.canCheckForUpdates());
    general.setAutomaticallyChecksForUpdates(true);
    // The preference is kept even where no check can be made; asking for a check then does
    // nothing.
    EXPECT_TRUE(general.automaticallyChecksForUpdates());
    general.checkForUpdates();
    EXPECT_EQ(updates->userChecks, 0);
  }
  // The factory and the fake share the counters with the test. The controller owns the updater it
  // makes, so the counters are how the test sees what that updater was asked.
  updater = std::make_unique<platform::update::UpdaterController>(
      [counters = updates] { return std::make_unique<FakeUpdater>(counters); });
  updater->scheduleLaunchCheck();
  auto window = makeWindow();
  GeneralTabViewModel& general = *window->general();
  QSignalSpy changes(&general, &GeneralTabViewModel::updaterChanged);
  EXPECT_TRUE(general.canCheckForUpdates());
  general.setAutomaticallyChecksForUpdates(true);
  EXPECT_TRUE(updates->automatic);
  EXPECT_GE(changes.count(), 1);
  general.checkForUpdates();
  EXPECT_EQ(updates->userChecks, 1);
}

// ---- Audio tab ----

TEST_F(SettingsWindowState, TheSourceRadioWritesOnceAndFollowsTheManager) {
  store.setString(common::keys::audioSource, "microphone");
  // The old manager is destroyed before the new one is built, so two of them never work on the
  // same store at once.
  sources = nullptr;
  audio::AudioSourceManager::Dependencies s;
  s.store = &store;
  s.authorization = std::make_shared<NoAuthorizationPrompt>();
  sources = std::make_unique<audio::AudioSourceManager>(std::move(s));
  auto window = makeWindow();
  AudioTabViewModel& audio = *window->audio();
  EXPECT_EQ(audio.sourceRows().size(), 3);
  EXPECT_EQ(audio.sourceRows()[1].toMap()["label"], "System Audio");
  EXPECT_EQ(audio.sourceRows()[2].toMap()["symbol"], "mic.badge.plus");
  int writes = 0;
  // Counts notifications for this one key; the comparison adds 1 or 0, so other settings do not
  // disturb the count.
  auto id = store.addObserver([&](const std::string& key) { writes += key == "audioSource"; });
  base::LogCapture log;
  audio.setSelectedSource("systemAudio");
  // Choosing the current source again must neither write nor log. Without that check both counts
  // below would be 2.
  audio.setSelectedSource("systemAudio");
  // Removed before the picker changes the source again, which keeps the count to the radio's own
  // writes.
  store.removeObserver(id);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(log.count("Audio source changed to: System Audio"), 1u);
  EXPECT_EQ(store.string("audioSource"), "systemAudio");
  QSignalSpy moved(&audio, &AudioTabViewModel::selectedSourceChanged);
  // Changes the manager directly, past the view model, which must pass the change on as one signal
  // and report the new source.
  sources->setSelectedSource(AudioSource::systemAudioAndMicrophone);  // the popover's picker
  EXPECT_EQ(moved.count(), 1);
  EXPECT_EQ(audio.selectedSource(), "systemAudioAndMicrophone");
  // Unlike a tab name, a source is checked against the rows: an unknown one is dropped and the
  // selection stays.
  audio.setSelectedSource("manual");  // not a row
  EXPECT_EQ(audio.selectedSource(), "systemAudioAndMicrophone");
}

TEST_F(SettingsWindowState, NoiseGateLabelsOnTheSliderGrid) {
  auto window = makeWindow();
  AudioTabViewModel& audio = *window->audio();
  SettingBinding* threshold = window->binding(std::string_view("silenceThreshold"));
  SettingBinding* duration = window->binding(std::string_view("minimumSpeechDuration"));
  const struct {
    double value;
    const char* label;
  } thresholds[] = {{0.005, "0.005 (Very Sensitive)"}, {0.008, "0.008 (Sensitive)"},
                    {0.02, "0.020 (Normal)"}, {0.1, "0.100 (Very Aggressive)"}};
  for (const auto& t : thresholds) {
    threshold->setValue(t.value);  // 0.008, the registered default, is off the slider's grid
    EXPECT_EQ(audio.silenceThresholdLabel(), t.label);
  }
  // The sum may miss 0.02 by a rounding error and would then read Sensitive. Snapping to 200 steps
  // gives step 4, stored as 4 / 200, which is exactly the edge where Normal begins.
  threshold->setSteppedValue(0.005 + 3 * 0.005, 200);
  EXPECT_EQ(audio.silenceThresholdLabel(), "0.020 (Normal)");
  const struct {
    double value;
    const char* label;
  } durations[] = {{0.1, "100 ms"}, {0.15, "150 ms"}, {0.1 + 5 * 0.05, "350 ms"}, {1.0, "1000 ms"}};
  for (const auto& d : durations) {
    // With 20 steps to the second, 0.1 + 5 * 0.05 snaps to step 7, stored as 0.35 and shown as 350
    // ms.
    duration->setSteppedValue(d.value, 20);
    EXPECT_EQ(audio.minimumSpeechDurationLabel(), d.label);
  }
  // Hiding the sliders keeps their values.
  window->binding(std::string_view("silenceGateEnabled"))->setValue(false);
  // The loop above left 1.0 behind; switching the gate off hides the slider but must not reset its
  // setting.
  EXPECT_EQ(store.doubleValue("minimumSpeechDuration"), 1.0);
}

}  // namespace
}  // namespace mirel::ui::settings::test
