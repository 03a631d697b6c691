// A dictation in the middle of a recording, inside the shell on the fixture:
// the dictated text is pasted into the focused field while the recording
// keeps its overlay mode and icon, the recording's later chunks still reach
// its session file, and its stop saves the audio and hands the session to
// the post-processor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLineEdit>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "app/shell/desktop_shell.h"
#include "audio/audio_source_manager.h"
#include "child_process.h"
#include "common/settings_keys.h"
#include "qt_test_app.h"
#include "desktop_test_support.h"
#include "support/temp_env.h"

namespace mirel::app {
namespace {

using namespace std::chrono_literals;
namespace keys = common::keys;
using test::NoAlerts;
using test::PipeMicrophone;

// Five-second recording chunks and the short dictation get different texts,
// so each output shows where it came from.
class SplitTextEngine : public transcription::TranscriptionEngine {
 public:
  // Ready from construction, so the wait for isReady() after launch depends on no model load.
  SplitTextEngine() { becomeReady(); }
  void ensureModelLoaded(std::stop_token) override { becomeReady(); }
  void unloadModel() override {}
  std::string transcribe(std::span<const float> samples) override {
    // Transcriptions may run off the test's thread, so the sizes are written and read under one
    // mutex.
    std::lock_guard lock(mutex_);
    sizes_.push_back(samples.size());
    // The limit is 48000 samples, three seconds at 16 kHz. A five-second chunk has 80000 and gets
    // the first text; a dictation of about 1.2 s has some 19200 and gets the second.
    return samples.size() >= 3 * 16000 ? "recording chunk" : "dictated beside the recording";
  }
  void setLanguage(const std::string&) override {}
  void setPartialResultCallback(PartialResultCallback) override {}
  // Returns a copy, so the caller can walk the sizes while further batches are added.
  std::vector<std::size_t> sizes() {
    std::lock_guard lock(mutex_);
    return sizes_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::size_t> sizes_;
};

// Takes every job and finishes it at once.
class RecordingPostProcessor : public speakers::SessionPostProcessor {
 public:
  // Nothing guards the list, so jobs must arrive on the thread that later reads it.
  void process(Job job) override { sessions.push_back(job.sessionId); }
  void cancelProcessing(const base::Uuid&) override {}
  bool isProcessing(const base::Uuid&) const override { return false; }
  // No job is ever pending, so `done` is due at once; posting it still lets the caller return
  // before it runs.
  void whenIdle(std::function<void()> done) override { base::MainQueue::shared().post(std::move(done)); }
  std::vector<base::Uuid> sessions;
};

// The session as its file on disk says, read by a fresh store.
std::optional<session::Session> sessionFile(const std::filesystem::path& folder, const base::Uuid& id) {
  // With its own bus and store the reader shares no memory with the running shell: a segment that
  // was kept in memory but not written can't satisfy the checks.
  base::EventBus bus;
  session::SessionStore::Dependencies deps;
  deps.sessionsDirectory = [folder] { return std::optional(folder); };
  deps.bus = &bus;
  session::SessionStore reader(deps);
  return reader.loadSession(id);
}

TEST(DictationDuringRecording, PastesTheTextAndTheRecordingGoesOnToItsSavedAudio) {
  MIREL_REQUIRE_DISPLAY();
  if (!test::PipeSource::daemonPresent()) GTEST_SKIP() << "no PulseAudio fixture (scripts/ci/start-fixtures)";
  const test::PipeSource source;
  ASSERT_TRUE(source.loaded()) << source.error();
  test::TempDir dir;
  // "base" counts as installed; the engine itself is scripted.
  const char* data = std::getenv("XDG_DATA_HOME");
  // Building a path from a null pointer is undefined, so an unset variable has to end the test
  // here.
  ASSERT_NE(data, nullptr);
  test::writeFile(std::filesystem::path(data) / "Mirel/models/mlx-community/whisper/base/config.json", "{}");

  // The shell gets plain pointers to the settings, bus, store and sources. They are declared
  // before it so that they are destroyed after it.
  base::SettingsStore settings{std::nullopt};
  base::EventBus bus;
  session::SessionStore::Dependencies storeDeps;
  const auto sessions = dir.path() / "sessions";
  storeDeps.sessionsDirectory = [&] { return std::optional(sessions); };
  storeDeps.bus = &bus;
  session::SessionStore store(storeDeps);
  audio::AudioSourceManager::Dependencies sourceDeps;
  sourceDeps.store = &settings;
  audio::AudioSourceManager sources(sourceDeps);
  sources.setSelectedSource(session::AudioSource::microphone);

  auto engine = std::make_shared<SplitTextEngine>();
  // Atomic, as a handover may come from another thread, and declared before the shell because the
  // engine binding keeps a reference to it.
  std::atomic<int> vocabularyHandovers{0};
  auto post = std::make_shared<RecordingPostProcessor>();
  AppDelegate::Dependencies deps;
  deps.settings = &settings;
  deps.bus = &bus;
  deps.sessionStore = &store;
  deps.audioSourceManager = &sources;
  deps.alertPresenter = std::make_shared<NoAlerts>();
  deps.postProcessor = post;
  // Each call binds the same engine whatever type is asked for, so its list of sizes covers the
  // recording and the dictation together.
  deps.engineFactory = [engine, &vocabularyHandovers](transcription::TranscriptionEngineType type,
                                                      const std::optional<std::string>&) {
    EngineBinding binding{engine, type, {}, {}};
    binding.applyVocabulary = [&vocabularyHandovers](const transcription::VocabularySettings&) { ++vocabularyHandovers; };
    return binding;
  };
  deps.registerDefaults = [](base::SettingsStore& s) { common::registerDefaultSettings(s); };
  deps.printLine = [](const std::string&) {};
  settings.setString(keys::selectedModel, "base");
  settings.setBool(keys::llmEnabled, false);
  settings.setBool(keys::dictateEnabled, true);
  settings.setBool(keys::saveSessionAudio, true);
  settings.setBool(keys::silenceGateEnabled, false);
  settings.setBool(keys::speakerDetectionEnabled, false);
  settings.setBool(keys::hallucinationFilterEnabled, false);
  // A dictation on its own switches this mode to "transcription". Starting from "waveform" makes
  // such a switch visible in the checks during and after the dictation.
  settings.setString(keys::overlayMode, "waveform");
  DesktopShell shell(deps);
  shell.applicationDidFinishLaunching();
  const auto& delegate = shell.delegate();
  // The popover has to be up before the field asks for the focus, or its opening could take the
  // focus away again.
  ASSERT_TRUE(test::spinUntil([&] { return shell.popover().isShown() && engine->isReady(); }));

  QLineEdit field;
  field.setWindowTitle("paste target");
  field.setGeometry(200, 300, 400, 40);
  field.show();
  field.activateWindow();
  field.setFocus();
  ASSERT_TRUE(test::spinUntil([&] { return field.hasFocus() && field.isActiveWindow(); }));

  // Given no duration, the tone plays until the end of the test, so both the recording and the
  // dictation have sound throughout.
  PipeMicrophone microphone(source.fifo().c_str());
  test::runCommand("xdotool key ctrl+alt+space");
  ASSERT_TRUE(test::spinUntil([&] { return delegate->recordingState() == AppDelegate::RecordingState::recording; }));
  // The store began in a new temporary folder, so its first session is the one this recording
  // made.
  const base::Uuid id = store.sessions().front().id;
  // Two seconds in, a dictation of about 1.2 s falls within the first five-second chunk, so the
  // recording has a chunk still open on both sides of it.
  ASSERT_TRUE(test::spinUntil([&] { return delegate->recordingPosition() >= 2.0; }));
  // The paste goes to whatever has the focus, so the field must still hold it once the recording's
  // overlay is up.
  ASSERT_TRUE(test::spinUntil([&] { return field.hasFocus() && field.isActiveWindow(); }));

  test::runCommand("xdotool keydown super+alt+space");
  ASSERT_TRUE(test::spinUntil([&] { return shell.dictation().state() == AppDelegate::DictationState::recording; }));
  // Has to stay well under three seconds, or the engine would answer with the recording's text.
  test::spinFor(1200ms);  // about a second of dictated audio
  // The recording keeps its overlay mode and icon while the dictation runs.
  EXPECT_EQ(settings.string(keys::overlayMode), "waveform");
  EXPECT_EQ(shell.statusItem().symbolName(), "waveform.circle.fill");
  // The modifiers are released too; a Super still held would change the Ctrl+Alt+Space chord that
  // stops the recording.
  test::runCommand("xdotool keyup space keyup alt keyup super");

  // The field began empty, so equality also rules out a second paste or a recording chunk landing
  // in it.
  ASSERT_TRUE(test::spinUntil([&] { return field.text() == "dictated beside the recording"; }))
      << "field: " << field.text().toStdString();
  ASSERT_TRUE(test::spinUntil([&] { return shell.dictation().state() == AppDelegate::DictationState::idle; }));
  EXPECT_EQ(delegate->recordingState(), AppDelegate::RecordingState::recording);
  EXPECT_EQ(settings.string(keys::overlayMode), "waveform");
  EXPECT_TRUE(shell.overlay().window() && shell.overlay().window()->isVisible()) << "the recording's overlay stays";
  // Read once the dictation is idle. If this is 4.0, the chunk starting at 0 doesn't count, while
  // one starting at 5 does; that one is complete only at about 10 s, hence the long limit below.
  const double dictationEnd = delegate->recordingPosition();

  // A chunk that starts after the dictation reaches the session file.
  ASSERT_TRUE(test::spinUntil(
      [&] {
        auto s = sessionFile(sessions, id);
        // A session that can't be loaded yet means another try, not a failure.
        if (!s) return false;
        for (const auto& segment : s->segments) {
          if (segment.text == "recording chunk" && segment.startTime >= dictationEnd) return true;
        }
        return false;
      },
      25s));

  test::runCommand("xdotool key ctrl+alt+space");
  ASSERT_TRUE(test::spinUntil([&] { return delegate->recordingState() == AppDelegate::RecordingState::idle; }, 20s));
  const auto audioFile = sessions / (id.toString() + ".m4a");
  // The idle state alone doesn't show that the audio is written, so the wait is for the session
  // file to name it and for the audio file to exist.
  ASSERT_TRUE(test::spinUntil(
      [&] {
        auto s = sessionFile(sessions, id);
        return s && !s->isRecording && s->audioFilePath && std::filesystem::exists(audioFile);
      },
      20s));
  // Only the codec is checked; the sample rate and channels are there for the failure message.
  const std::string probe = test::runCommand(
      "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels -of "
      "default=noprint_wrappers=1 " + audioFile.string());
  EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
  EXPECT_TRUE(test::spinUntil([&] { return !post->sessions.empty(); }));
  // Compares the whole list, so a second job for the same session fails as well.
  EXPECT_EQ(post->sessions, std::vector<base::Uuid>{id});

  // Only the dictation's batch was short; every chunk and the dictation got
  // the vocabulary before its transcription.
  const auto sizes = engine->sizes();
  // For batches of 80000, 19200 and 80000 samples this counts one, and the next line expects three
  // handovers.
  EXPECT_EQ(std::count_if(sizes.begin(), sizes.end(), [](std::size_t n) { return n < 3 * 16000; }), 1);
  EXPECT_EQ(vocabularyHandovers.load(), static_cast<int>(sizes.size()));

  // Terminating comes before the shell's destruction, and the short spin lets work posted by it
  // run while the shell and its dependencies still exist.
  shell.applicationWillTerminate();
  test::spinFor(50ms);
}

}  // namespace
}  // namespace mirel::app
