// The source choice and its setting, the permission table and the alert,
// on a private settings file and a scripted alert presenter.
#include <gtest/gtest.h>

#include "audio/audio_source_manager.h"
#include "audio/mixed_audio_capture_service.h"
#include "audio/system_audio_capture_service.h"
#include "base/logging.h"
#include "capture_fakes.h"
#include "support/temp_env.h"

namespace mirel::audio::test {
namespace {

using session::AudioSource;
using Status = AudioSourceManager::PermissionStatus;

// Checks how the manager picks, saves and announces an audio source, and how it answers permission
// questions. The fixture's make() wires a manager to a settings file in a temporary folder, a fake
// authorization, a fake backend and an alert presenter that records each request and returns a
// preset button index. Tests prepare the store or the fakes, call the manager, then read back the
// selection, the stored text, the number of writes, the log lines or the recorded alerts. The
// store and fakes belong to the fixture, so a test can change them after the manager is built.
class ScriptedAlerts : public AlertPresenter {
 public:
  std::size_t present(const AlertRequest& request) override {
    shown.push_back(request);
    return answer;
  }
  std::size_t answer = 0;
  std::vector<AlertRequest> shown;
};

class SourceManager : public MainQueueFixture {
 protected:
  mirel::test::TempDir dir;
  // Built from dir, so it must stay declared after it. Members are destroyed in reverse order,
  // which also means the folder outlives the store.
  base::SettingsStore store{dir.path() / "settings.json"};
  std::shared_ptr<ScriptedAlerts> alerts = std::make_shared<ScriptedAlerts>();
  std::shared_ptr<FakeAuthorization> authorization =
      std::make_shared<FakeAuthorization>(MicrophoneAuthorizationStatus::authorized);
  std::vector<AudioSourceManager::SettingsPane> opened;

  std::unique_ptr<AudioSourceManager> make() {
    AudioSourceManager::Dependencies d;
    d.store = &store;
    d.authorization = authorization;
    d.alertPresenter = alerts;
    d.openSettingsPane = [this](AudioSourceManager::SettingsPane pane) { opened.push_back(pane); };
    // Each call makes a new FakeBackend and looks up configureBackend at that moment, so a test
    // may set the hook before or after make().
    d.makeBackend = [this] {
      auto backend = std::make_shared<FakeBackend>();
      if (configureBackend) configureBackend(*backend);
      return backend;
    };
    return std::make_unique<AudioSourceManager>(std::move(d));
  }
  std::function<void(FakeBackend&)> configureBackend;
  // Writes seen through the store's change signal.
  int countWrites(const std::function<void()>& action) {
    // The observer refers to this local, so it has to be removed before the function returns. Only
    // changes signalled while action() runs are counted.
    int writes = 0;
    auto id = store.addObserver([&](const std::string&) { ++writes; });
    action();
    store.removeObserver(id);
    return writes;
  }
};

TEST_F(SourceManager, AnEmptyStoreSelectsAndSavesSystemAudioAndMicrophone) {
  auto manager = make();
  EXPECT_EQ(manager->selectedSource(), AudioSource::systemAudioAndMicrophone);
  EXPECT_EQ(store.string("audioSource"), "systemAudioAndMicrophone");
  EXPECT_EQ(manager->availableSources(),
            (std::vector<AudioSource>{AudioSource::microphone, AudioSource::systemAudio,
                                      AudioSource::systemAudioAndMicrophone}));
  // A new process reads it back.
  base::SettingsStore reread{dir.path() / "settings.json"};
  // A second store on the same file shows that the choice reached the disk and not just the first
  // store's memory.
  EXPECT_EQ(reread.string("audioSource"), "systemAudioAndMicrophone");
}

TEST_F(SourceManager, StoredValuesSelectTheirSource) {
  struct Case {
    const char* stored;
    AudioSource selected;
  } cases[] = {{"microphone", AudioSource::microphone},
               {"systemAudio", AudioSource::systemAudio},
               {"systemAudioAndMicrophone", AudioSource::systemAudioAndMicrophone},
               {"manual", AudioSource::microphone},
               {"xyz", AudioSource::microphone}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Seeded outside countWrites(), so this write is not counted. For "manual" the manager selects
    // the microphone, writes 0 times and leaves "manual" in the file; for "systemAudio" it writes
    // once, with the same text.
    store.setString("audioSource", c.stored);
    base::LogCapture logs;
    std::unique_ptr<AudioSourceManager> manager;
    const int writes = countWrites([&] { manager = make(); });
    EXPECT_EQ(manager->selectedSource(), c.selected);
    // Loading runs the change rule against the microphone: only a different
    // live source is written (back, unchanged); unknown text is left alone.
    EXPECT_EQ(writes, c.selected == AudioSource::microphone ? 0 : 1);
    EXPECT_EQ(store.string("audioSource"), c.stored);
    EXPECT_EQ(logs.count("Loaded audio source: " + std::string(displayName(c.selected))), 1u);
  }
}

TEST_F(SourceManager, TheChangeRule) {
  // An empty store would select systemAudioAndMicrophone, so the microphone is seeded to make the
  // first call below a change to the same value.
  store.setString("audioSource", "microphone");
  auto manager = make();
  std::vector<AudioSource> seen;
  // Declared after manager and seen, so the connection is cut before either of them is destroyed.
  base::ScopedConnection c = manager->selectedSourceChanged.connect([&](AudioSource s) { seen.push_back(s); });
  base::LogCapture logs;

  EXPECT_EQ(countWrites([&] { manager->setSelectedSource(AudioSource::microphone); }), 0);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(logs.countContaining("Audio source changed"), 0u);

  // Manual entry is a selection that is announced and logged but not saved: the store still says
  // "microphone" while the manager is on manual. The next change, to system audio, is written
  // once.
  EXPECT_EQ(countWrites([&] { manager->setSelectedSource(AudioSource::manual); }), 0);
  EXPECT_EQ(seen, std::vector<AudioSource>{AudioSource::manual});
  EXPECT_EQ(logs.count("Audio source changed to: Manual Entry"), 1u);
  EXPECT_EQ(store.string("audioSource"), "microphone");

  EXPECT_EQ(countWrites([&] { manager->setSelectedSource(AudioSource::systemAudio); }), 1);
  EXPECT_EQ(store.string("audioSource"), "systemAudio");
}

TEST_F(SourceManager, RefreshingAgainNotifiesNobody) {
  // Construction has already filled the list, so both refreshes find the same three sources and
  // the signal stays silent.
  auto manager = make();
  int notified = 0;
  base::ScopedConnection c = manager->availableSourcesChanged.connect([&] { ++notified; });
  manager->refreshAvailableSources();
  manager->refreshAvailableSources();
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(manager->availableSources().size(), 3u);
}

TEST_F(SourceManager, UseMicrophoneOnlySavesTheMicrophone) {
  auto manager = make();
  // The answer is an index into the alert's buttons: 0 is "OK", 1 is "Use Microphone Only".
  alerts->answer = 1;
  manager->showScreenRecordingPermissionAlert(false);
  ASSERT_EQ(alerts->shown.size(), 1u);
  // Refers to an element of shown. The second alert below appends to that vector and may move its
  // elements, so this reference must not be used after it.
  const AlertRequest& alert = alerts->shown[0];
  EXPECT_EQ(alert.message, "System Audio Unavailable");
  EXPECT_EQ(alert.buttons, (std::vector<std::string>{"OK", "Use Microphone Only"}));
  EXPECT_EQ(alert.style, AlertRequest::Style::warning);
  EXPECT_NE(alert.informativeText.find("switch to microphone-only recording"), std::string::npos);
  EXPECT_EQ(manager->selectedSource(), AudioSource::microphone);
  EXPECT_EQ(store.string("audioSource"), "microphone");
  EXPECT_TRUE(opened.empty());
  // Already the microphone: nothing changes, nothing is written.
  EXPECT_EQ(countWrites([&] { manager->showScreenRecordingPermissionAlert(true); }), 0);
  // The flag picks the wording: false offered to "switch to" the microphone, true to "continue
  // with" it. The second alert is presented even though the microphone is already selected.
  EXPECT_NE(alerts->shown[1].informativeText.find("continue with microphone audio only"), std::string::npos);
}

// There is no pane to open for the desktop's sound: "OK" only closes the alert.
TEST_F(SourceManager, OkKeepsTheSourceAndOpensNothing) {
  auto manager = make();
  alerts->answer = 0;
  manager->showScreenRecordingPermissionAlert(true);
  EXPECT_TRUE(opened.empty());
  // The store started empty, so this is the default source, untouched by the alert.
  EXPECT_EQ(manager->selectedSource(), AudioSource::systemAudioAndMicrophone);
}

TEST_F(SourceManager, WithoutAnOpenerTheOpenersOnlyLog) {
  AudioSourceManager::Dependencies d;
  d.store = &store;
  AudioSourceManager manager(std::move(d));
  // Capturing starts after construction, so the line logged while loading the source is not among
  // the two records expected below.
  base::LogCapture logs;
  manager.openMicrophoneSettings();
  manager.openScreenRecordingSettings();
  EXPECT_EQ(logs.records().size(), 2u);
}

TEST_F(SourceManager, PermissionStatusTable) {
  auto manager = make();
  struct Case {
    MicrophoneAuthorizationStatus mic;
    Status microphone;  // also systemAudioAndMicrophone
  } cases[] = {{MicrophoneAuthorizationStatus::authorized, Status::granted},
               {MicrophoneAuthorizationStatus::denied, Status::denied},
               {MicrophoneAuthorizationStatus::restricted, Status::denied},
               {MicrophoneAuthorizationStatus::notDetermined, Status::notDetermined},
               {MicrophoneAuthorizationStatus::unknown, Status::notDetermined}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mic));
    // The manager shares this object and reads its status on each question, so one manager serves
    // every row. System audio stays granted throughout because the default FakeBackend reports a
    // sink and no error.
    authorization->value = c.mic;
    EXPECT_EQ(manager->permissionStatus(AudioSource::microphone), c.microphone);
    EXPECT_EQ(manager->permissionStatus(AudioSource::systemAudioAndMicrophone), c.microphone);
    EXPECT_EQ(manager->permissionStatus(AudioSource::systemAudio), Status::granted);
    EXPECT_EQ(manager->permissionStatus(AudioSource::manual), Status::granted);
    EXPECT_EQ(manager->permissionStatus(AudioSource::audioImport), Status::granted);
  }
}

// System audio is granted only when the sound server answers and has a sink
// whose monitor can be recorded.
TEST_F(SourceManager, SystemAudioPermissionComesFromTheSoundServer) {
  using Kind = CaptureBackendError::Kind;
  struct Case {
    const char* name;
    std::optional<std::string> sink;
    std::optional<Kind> error;
    Status expected;
  } cases[] = {{"a sink to monitor", std::string("speakers"), std::nullopt, Status::granted},
               {"no sink at all", std::nullopt, std::nullopt, Status::denied},
               {"no server", std::string("speakers"), Kind::unavailable, Status::denied},
               {"refused by the server", std::string("speakers"), Kind::accessDenied, Status::denied},
               {"server failure", std::string("speakers"), Kind::failed, Status::denied}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    // Captures asked, which ends with the loop pass, so each pass installs a new hook before it
    // makes its manager. In the three error rows the sink is still set, which leaves the error as
    // the only cause of the denial.
    configureBackend = [&](FakeBackend& backend) {
      ++asked;
      backend.contentValue.defaultSink = c.sink;
      if (c.error) backend.contentError = CaptureBackendError(*c.error, c.name);
    };
    auto manager = make();
    // Drops any backend made during construction, so that the check below counts the ones made by
    // permissionStatus() alone: exactly one.
    asked = 0;
    EXPECT_EQ(manager->permissionStatus(AudioSource::systemAudio), c.expected);
    EXPECT_EQ(asked, 1);
    // The settings row shows why: the server's own words, or the missing sink.
    const auto reason = manager->systemAudioUnavailableReason();
    // A reason is present exactly when the status is denied, so the two answers cannot disagree.
    EXPECT_EQ(reason.has_value(), c.expected == Status::denied);
    if (c.error) EXPECT_EQ(reason.value_or(""), c.name);
    if (!c.sink) EXPECT_EQ(reason.value_or(""), "The sound server has no output device to record from");
  }
}

TEST_F(SourceManager, MicrophonePermissionAnswerArrivesOnTheMainQueue) {
  auto manager = make();
  authorization->grant = false;
  // An optional keeps "not answered yet" apart from "answered false". FakeAuthorization calls its
  // completion at once, so the wait until deliver() comes from the manager posting to the main
  // queue.
  std::optional<bool> answer;
  manager->requestMicrophonePermission([&](bool granted) { answer = granted; });
  EXPECT_FALSE(answer.has_value());
  deliver();
  EXPECT_EQ(answer, false);
}

TEST_F(SourceManager, MakesTheSystemAndMixedProviders) {
  auto manager = make();
  auto system = manager->makeSystemAudioCaptureService();
  // A plain pointer into the service; system must stay in scope while it is used.
  auto* typed = dynamic_cast<SystemAudioCaptureService*>(system.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->captureMode(), SystemAudioCaptureService::CaptureMode::systemAudio());
  EXPECT_NE(dynamic_cast<MixedAudioCaptureService*>(manager->makeMixedAudioCaptureService().get()), nullptr);
}

}  // namespace
}  // namespace mirel::audio::test
