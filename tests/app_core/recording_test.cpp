// The recording controller: start guards, stop, abandon, failures, toggles.
#include <gtest/gtest.h>

#include "app_core_fakes.h"
#include "base/logging.h"
#include "session/recording_journal.h"
#include "session/transcript_state.h"

namespace mirel::app::test {
namespace {

namespace keys = common::keys;
using audio::AudioCaptureProviderError;
using session::AudioSource;
using transcription::TranscriptionEngineType;
using State = AppDelegate::RecordingState;

class RecordingTest : public AppCoreTest {};

TEST_F(RecordingTest, StopHandsTheTailAndItsRecordingTimeToThePostProcessor) {
  startRecordingReady();
  // Each block is 0.1 s, 1600 samples, so 70 of them make 112,000. The chunk takes the first
  // 80,000 and leaves 32,000 for the tail.
  for (int i = 0; i < 70; ++i) deliver(block(0.2f));  // 7 s: one chunk, 2 s pending
  delegate->stopRecordingAndFinalize();
  pump([&] { return postProcessor->jobs.size() == 1; });
  const auto& job = postProcessor->jobs.front();
  // The chunk was cut in sound, so the tail opens with its last half second.
  EXPECT_EQ(job.tail.size(), 32'000u + PendingAudio::kOverlapSamples);
  EXPECT_EQ(job.tailOverlapSamples, PendingAudio::kOverlapSamples);
  // The start time is that of the tail's own samples; the overlap placed before them does not move
  // it back to 4.5 s.
  EXPECT_DOUBLE_EQ(job.tailStartTime, 5.0);
  EXPECT_FALSE(job.diarizationAudio);
  EXPECT_EQ(job.engine, delegate->transcriptionEngine());
  EXPECT_EQ(delegate->recordingState(), State::idle);
  EXPECT_FALSE(storedSession()->isRecording);
  EXPECT_EQ(statusItem->last(), "waveform");
  EXPECT_FALSE(overlay->shown);
  // rfind with position 0 matches only at the start of the line, so this is a prefix check and the
  // rest of the line is free to change.
  EXPECT_EQ(printed.front().rfind("[Recording] startRecording() called, recordingState=idle, isActive=false", 0), 0u);
}

TEST_F(RecordingTest, PostProcessingWaitsForTheChunkTasksAndTheAudioWrite) {
  settings.setBool(keys::saveSessionAudio, true);
  startRecordingReady();
  // The latch holds the fake engine inside transcribe, which keeps the chunk task unfinished
  // across the stop.
  auto gate = std::make_shared<Latch>();
  engine()->transcribeGate = gate;
  engine()->scriptText("the last chunk");
  // 5.5 s of sound: enough to cut one chunk at 5 s, whose transcription then waits at the gate.
  for (int i = 0; i < 55; ++i) deliver(block(0.2f));
  delegate->stopRecordingAndFinalize();
  // Gives the stop a chance to go on to post-processing too early; without it the empty job list
  // would prove little.
  drain();
  EXPECT_TRUE(postProcessor->jobs.empty()) << "started before its chunk task ended";
  gate->open();
  pump([&] { return postProcessor->jobs.size() == 1; });
  // The late chunk reached the session, and the audio is attached before processing begins.
  const auto session = store->loadSession(postProcessor->jobs.front().sessionId);
  ASSERT_EQ(session->segments.size(), 1u);
  EXPECT_EQ(session->segments[0].text, "the last chunk");
  ASSERT_TRUE(session->audioFilePath);
  EXPECT_TRUE(std::filesystem::exists(*session->audioFilePath));
}

TEST_F(RecordingTest, StartIsRefusedWhileAnythingElseOwnsTheEngine) {
  build();
  // build() leaves the engine unready, so this first call meets the model guard. The engine is
  // then marked ready so that the later refusals come from the other guards.
  delegate->startRecording();  // engine not ready
  EXPECT_EQ(printed.back(), "[Recording] startRecording() ABORTED: model not ready");
  engine()->markReady();
  for (auto state : {AppDelegate::DictationState::recording, AppDelegate::DictationState::transcribing}) {
    delegate->setDictationState(state);
    delegate->startRecording();
    EXPECT_EQ(printed.back(), "[Recording] startRecording() ABORTED: dictation in progress");
  }
  delegate->setDictationState(AppDelegate::DictationState::idle);
  // The state is idle here and only the starting flag is set, which shows that the flag alone
  // blocks a recording and gives the same message as a running dictation.
  delegate->setDictationStarting(true);
  delegate->startRecording();
  EXPECT_EQ(printed.back(), "[Recording] startRecording() ABORTED: dictation in progress");
  EXPECT_EQ(delegate->recordingState(), State::idle);
  // The guards come before a session is created, so the refused starts leave nothing in the store.
  EXPECT_TRUE(store->sessions().empty());
  delegate->setDictationStarting(false);
  delegate->startRecording();
  // The first of these two calls succeeds; the second is refused because of the state the first
  // one set.
  delegate->startRecording();
  EXPECT_EQ(printed.back(), "[Recording] startRecording() ABORTED: already in state recording");
}

TEST_F(RecordingTest, AFailedCaptureStartDeletesTheSessionAndEndsTheStreamingSession) {
  // Both hooks are set before build(), so that the fakes are already a streaming engine and a
  // failing capture when the recording starts.
  configureEngine = [](FakeEngine& e, TranscriptionEngineType) { e.streams = true; };
  configureCapture = [](ScriptedCapture& c) { c.startError = AudioCaptureProviderError::deviceNotAvailable(); };
  build();
  engine()->markReady();
  delegate->startRecording();
  settle();
  EXPECT_EQ(delegate->recordingState(), State::idle);
  // The start had already opened a live session when the capture failed, so it has to undo its
  // work: no stored session, no open stream and no handler may remain.
  EXPECT_TRUE(store->sessions().empty());
  EXPECT_EQ(statusItem->last(), "exclamationmark.triangle");
  ASSERT_EQ(notifications->shown.size(), 1u);
  EXPECT_EQ(notifications->shown[0].first, "Recording Failed");
  EXPECT_EQ(notifications->shown[0].second, AudioCaptureProviderError::deviceNotAvailable().what());
  // The live session opened for it is closed and its handler gone.
  EXPECT_EQ(log->count("voxtral.stream.start"), 1u);
  EXPECT_EQ(log->count("voxtral.stream.end"), 1u);
  // The counts alone would also accept an end logged before the start, so the order is checked
  // too.
  EXPECT_LT(log->indexOf("voxtral.stream.start"), log->indexOf("voxtral.stream.end"));
  EXPECT_FALSE(engine()->hasPartialHandler());
  EXPECT_FALSE(delegate->isUsingStreamingTranscription());
}

TEST_F(RecordingTest, ACaptureErrorFinishesTheSessionLikeAStop) {
  settings.setBool(keys::saveSessionAudio, true);
  build();
  delegate->applicationDidFinishLaunching();  // brings the screen-recording manager
  settle();
  startRecordingReady();
  engine()->scriptText("kept words");
  // 6 s of sound: one chunk up to 5.0 s, which becomes the single segment, and a tail that starts
  // at 5.0 s.
  for (int i = 0; i < 60; ++i) deliver(block(0.2f));
  // Taken before the failure, because the session is looked up by id once the recording is over.
  const auto id = *delegate->transcriptState()->sessionId.get();
  // With the fake screen recorder marked as running, finishing the session has a video to attach
  // as well, which the videoFolderPath check relies on.
  screenRecorder->recording = true;
  capture()->fail(AudioCaptureProviderError::captureFailed("device unplugged"));
  // The error is handled on the queue, so the state is idle only after the pending work has run.
  queue->runPending();
  EXPECT_EQ(delegate->recordingState(), State::idle);
  pump([&] { return postProcessor->jobs.size() == 1; });
  settle();
  const auto session = store->loadSession(id);
  ASSERT_TRUE(session);  // never deleted
  EXPECT_FALSE(session->isRecording);
  ASSERT_EQ(session->segments.size(), 1u);
  EXPECT_TRUE(session->audioFilePath);
  EXPECT_TRUE(session->videoFolderPath);
  EXPECT_DOUBLE_EQ(postProcessor->jobs.front().tailStartTime, 5.0);
  // An ordinary stop goes back to the waveform icon; after a capture error the warning icon stays,
  // although the session was kept.
  EXPECT_EQ(statusItem->last(), "exclamationmark.triangle");
  ASSERT_EQ(notifications->shown.size(), 1u);
  EXPECT_EQ(notifications->shown[0].first, "Audio Capture Error");
  const std::string fired =
      std::string("[Recording] onError fired: ") + AudioCaptureProviderError::captureFailed("device unplugged").what();
  // Searched for in the whole output, because finishing the session may print further lines after
  // this one.
  EXPECT_NE(std::find(printed.begin(), printed.end(), fired), printed.end());
  // A stop afterwards only prints its refusal.
  delegate->stopRecordingAndFinalize();
  EXPECT_EQ(printed.back(), "[Recording] stopRecordingAndFinalize() ABORTED: not recording (state=idle)");
}

TEST_F(RecordingTest, APermissionRefusalFromTheCaptureShowsTheScreenRecordingAlert) {
  startRecordingReady();
  // Unlike captureFailed, which leads to a notification, permissionDenied from a running capture
  // leads to an alert and no notification at all.
  capture()->fail(AudioCaptureProviderError::permissionDenied("refused"));
  queue->runPending();
  EXPECT_TRUE(notifications->shown.empty());
  ASSERT_EQ(alerts->requests.size(), 1u);
  EXPECT_EQ(alerts->requests[0].message, "System Audio Unavailable");
}

TEST_F(RecordingTest, TranscriptionOffRecordsAudioOnly) {
  settings.setString(keys::selectedModel, "none");
  base::LogCapture capture;
  build();  // engine not ready: "none" does not need it
  delegate->startRecording();
  ASSERT_EQ(delegate->recordingState(), State::recording);
  // The test never sets saveSessionAudio: with transcription off, the audio is what the recording
  // is for.
  EXPECT_TRUE(delegate->transcriptState()->isSavingAudio.get());
  // 6 s goes past the 5 s chunk mark, so the absence of chunk tasks below comes from the model
  // setting and not from too little audio.
  for (int i = 0; i < 60; ++i) deliver(block(0.2f));
  EXPECT_EQ(delegate->allAudioSamples().size(), 96'000u);
  EXPECT_EQ(delegate->chunkTasksInFlight(), 0u);
  const auto id = *delegate->transcriptState()->sessionId.get();
  delegate->stopRecordingAndFinalize();
  // The audio file is attached some time after the stop returns, so the test waits for its path
  // before it looks at the rest.
  pump([&] { return store->loadSession(id)->audioFilePath.has_value(); });
  settle();
  EXPECT_EQ(capture.count("Recording stopped (audio-only), post-processing skipped"), 1u);
  EXPECT_TRUE(postProcessor->jobs.empty());
  EXPECT_EQ(engine()->transcribed().size(), 0u);
  EXPECT_EQ(store->loadSession(id)->transcriptionModel, "none");
}

// One refused source with the notice it must produce. The name becomes part of the test's name, so
// it may hold only letters, digits and underscores and must be unique; pane is the log entry left
// by opening the settings pane.
struct PermissionCase {
  const char* name;
  AudioSource source;
  audio::MicrophoneAuthorizationStatus status;
  const char* title;
  const char* body;
  const char* pane;
};

class PermissionTest : public AppCoreTest, public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(PermissionTest, RefusedSourcesShowTheirExactNotice) {
  const PermissionCase& c = GetParam();
  // The authorization is set before build(), and the engine is marked ready below so that the
  // permission check, not the model guard, refuses the start.
  microphone->value = c.status;
  build();
  sources->setSelectedSource(c.source);
  engine()->markReady();
  delegate->startRecording();
  EXPECT_EQ(delegate->recordingState(), State::idle);
  EXPECT_TRUE(store->sessions().empty());
  ASSERT_EQ(notifications->shown.size(), 1u);
  EXPECT_EQ(notifications->shown[0].first, c.title);
  EXPECT_EQ(notifications->shown[0].second, c.body);
  EXPECT_EQ(log->count(c.pane), 1u);
}

// Shared by both cases: a refused start shows the same body for the plain microphone and for mixed
// audio. A direct call of showPermissionNotification for mixed audio has a longer text, checked
// further down.
constexpr const char* kMicBody =
    "The microphone was refused to Mirel. Allow Mirel to use the microphone in the sandbox's or the desktop's privacy "
    "settings, then record again.";
INSTANTIATE_TEST_SUITE_P(
    Notices, PermissionTest,
    ::testing::Values(
        PermissionCase{"microphoneDenied", AudioSource::microphone, audio::MicrophoneAuthorizationStatus::denied,
                       "Microphone Permission Required", kMicBody, "pane.microphone"},
        PermissionCase{"mixedRestricted", AudioSource::systemAudioAndMicrophone,
                       audio::MicrophoneAuthorizationStatus::restricted, "Microphone Permission Required", kMicBody,
                       "pane.microphone"}),
    [](const auto& info) { return std::string(info.param.name); });

// A sound server with nothing to monitor, or none at all.
class SoundServerWithoutSink : public audio::CaptureBackend {
 public:
  // With reachable true the server answers with empty content; with false it throws its own
  // reason. Neither way gives a stream.
  explicit SoundServerWithoutSink(bool reachable) : reachable_(reachable) {}
  audio::ShareableContent content() override {
    if (!reachable_) throw audio::CaptureBackendError(audio::CaptureBackendError::Kind::unavailable, "Connection refused");
    return {};
  }
  // The comma expression calls content() just for its exception; a reachable server then yields a
  // default format.
  audio::StreamFormat format(const audio::CaptureTarget&) override { return content(), audio::StreamFormat{}; }
  std::unique_ptr<audio::CaptureStream> start(const audio::CaptureTarget&, audio::StreamFormat, Handlers) override {
    throw audio::CaptureBackendError(audio::CaptureBackendError::Kind::unavailable, "no sink");
  }

 private:
  bool reachable_;
};

// Each notice names the sound server's own reason and what to do next.
TEST_F(RecordingTest, PermissionNoticesForEachSource) {
  // The factory below captures this by reference but each backend copies the value when it is
  // made, so a change affects only backends made afterwards.
  bool reachable = true;
  audio::AudioSourceManager::Dependencies sourceDeps;
  sourceDeps.store = &settings;
  sourceDeps.authorization = microphone;
  sourceDeps.alertPresenter = alerts;
  sourceDeps.openSettingsPane = [this](audio::AudioSourceManager::SettingsPane pane) {
    log->add(pane == audio::AudioSourceManager::SettingsPane::microphone ? "pane.microphone" : "pane.screenRecording");
  };
  sourceDeps.makeBackend = [&] { return std::make_shared<SoundServerWithoutSink>(reachable); };
  // Replaces the fixture's manager before build(), so that the delegate is put together with this
  // one.
  sources = std::make_unique<audio::AudioSourceManager>(sourceDeps);
  build();
  delegate->showPermissionNotification(AudioSource::systemAudio);
  // From here a new backend throws, so the same source must now give the server's reason instead
  // of the missing output device.
  reachable = false;
  delegate->showPermissionNotification(AudioSource::systemAudio);
  delegate->showPermissionNotification(AudioSource::systemAudioAndMicrophone);
  // Manual and imported sources record nothing live and show no notice, which is why five calls
  // give three notifications.
  delegate->showPermissionNotification(AudioSource::manual);
  delegate->showPermissionNotification(AudioSource::audioImport);
  ASSERT_EQ(notifications->shown.size(), 3u);
  // Starts with the full stop that ends the reason, so it can be appended to either reason as it
  // is.
  const std::string nextStep =
      ". Check that the sound server runs and has an output device (see the desktop's sound settings), or choose "
      "Microphone in the audio-source menu.";
  EXPECT_EQ(notifications->shown[0],
            std::make_pair(std::string("System Audio Unavailable"),
                           "The sound server has no output device to record from" + nextStep));
  EXPECT_EQ(notifications->shown[1],
            std::make_pair(std::string("System Audio Unavailable"), "Connection refused" + nextStep));
  EXPECT_EQ(notifications->shown[2],
            std::make_pair(std::string("Microphone Permission Required"),
                           std::string("Mixed audio records the microphone, which was refused to Mirel. Allow Mirel to "
                                       "use the microphone in the sandbox's or the desktop's privacy settings, then "
                                       "record again.")));
  // There is no privacy pane for the desktop's sound to send anyone to.
  EXPECT_EQ(log->count("pane.screenRecording"), 0u);
  // The one entry comes from the mixed source; the two calls for system audio open no pane.
  EXPECT_EQ(log->count("pane.microphone"), 1u);
  // The status code does not appear in the notice; the text names the shortcut instead.
  delegate->handleHotkeyRegistrationFailure(-9878);
  EXPECT_EQ(notifications->shown.back(),
            std::make_pair(std::string("Hotkey Registration Failed"),
                           std::string("Could not register the global hotkey (Ctrl+Alt+Space). It may be in use by "
                                       "another application.")));
}

TEST_F(RecordingTest, AnUndeterminedMicrophoneAsksAndAGrantStartsTheRecording) {
  microphone->value = audio::MicrophoneAuthorizationStatus::notDetermined;
  // The fake grants access when asked. The start then goes on after the answer, so the test waits
  // for the recording state instead of checking it right after the call.
  microphone->answer = true;
  build();
  engine()->markReady();
  delegate->startRecording();
  pump([&] { return delegate->recordingState() == State::recording; });
  EXPECT_EQ(microphone->requests, 1);
  // Asking first and starting afterwards must still create a single session.
  EXPECT_EQ(store->sessions().size(), 1u);
}

TEST_F(RecordingTest, AudioSavingSwitchedOnMidSessionKeepsBlocksFromThenOn) {
  startRecordingReady();
  for (int i = 0; i < 10; ++i) deliver(block(0.2f));
  // With neither audio saving nor speaker detection switched on here, blocks are transcribed but
  // not kept.
  EXPECT_TRUE(delegate->allAudioSamples().empty());
  delegate->setAudioSavingDuringSession(true);
  for (int i = 0; i < 10; ++i) deliver(block(0.2f));
  // Ten blocks of 1600 samples, the second that followed the switch. The first second is gone, so
  // the kept audio starts later than the session.
  EXPECT_EQ(delegate->allAudioSamples().size(), 16'000u);
  const auto id = *delegate->transcriptState()->sessionId.get();
  delegate->stopRecordingAndFinalize();
  pump([&] { return store->loadSession(id)->audioFilePath.has_value(); });
}

// The kept audio goes to <UUID>.recording as it comes, on the writer's
// queue; a stop removes it once the audio file is complete, an abandoned
// recording leaves it for the next launch, and nothing is kept without audio saving.
TEST_F(RecordingTest, TheKeptAudioIsJournaledUntilItsAudioFileIsComplete) {
  settings.setBool(keys::saveSessionAudio, true);
  startRecordingReady();
  const auto id = *delegate->transcriptState()->sessionId.get();
  const auto journal = home.dataHome() / "Mirel" / "sessions" / session::RecordingJournal::fileName(id);
  // The blocks run from 0.01 to 0.20, a different level each, so a lost, doubled or misplaced
  // block would show in the comparison below.
  for (int i = 0; i < 20; ++i) deliver(block(0.01f * static_cast<float>(i + 1)));
  const auto expectedBytes = session::RecordingJournal::kHeaderBytes + 32'000 * sizeof(float);
  // The writer works on its own queue, so the test waits for the exact size: 20 blocks are 32,000
  // samples, or 128,000 bytes after the header.
  pump([&] { return std::filesystem::exists(journal) && std::filesystem::file_size(journal) == expectedBytes; });
  EXPECT_EQ(session::RecordingJournal::read(journal), delegate->allAudioSamples());
  delegate->stopRecordingAndFinalize();
  pump([&] { return store->loadSession(id)->audioFilePath.has_value(); });
  // A wait of its own, because the journal is removed only after the audio file has been attached
  // to the session.
  pump([&] { return !std::filesystem::exists(journal); });

  // Abandoned at quit: the journal stays whole for the next launch.
  startRecordingReady();
  const auto abandonedId = *delegate->transcriptState()->sessionId.get();
  const auto abandoned = home.dataHome() / "Mirel" / "sessions" / session::RecordingJournal::fileName(abandonedId);
  for (int i = 0; i < 5; ++i) deliver(block(0.3f));
  // A reset instead of a stop: no audio file is made, so the journal is the one copy of these
  // samples on disk.
  delegate->resetRecordingState();
  // Five blocks are 8000 samples, so the complete journal has 16 + 32,000 = 32,016 bytes.
  pump([&] { return std::filesystem::exists(abandoned) && std::filesystem::file_size(abandoned) == 16 + 8000 * 4; });
  // Lets work still under way finish first, so that a late removal of the journal would be
  // noticed.
  settle();
  EXPECT_TRUE(std::filesystem::exists(abandoned));
  EXPECT_FALSE(store->loadSession(abandonedId)->audioFilePath);
}

TEST_F(RecordingTest, NoJournalWithoutAudioSavingUntilItIsSwitchedOnMidSession) {
  settings.setBool(keys::saveSessionAudio, false);
  settings.setBool(keys::speakerDetectionEnabled, true);  // samples are kept all the same
  startRecordingReady();
  const auto id = *delegate->transcriptState()->sessionId.get();
  const auto journal = home.dataHome() / "Mirel" / "sessions" / session::RecordingJournal::fileName(id);
  for (int i = 0; i < 10; ++i) deliver(block(0.2f));
  settle();
  // Kept samples alone do not start a journal; speaker detection needs them in memory only.
  EXPECT_FALSE(delegate->isJournalingRecording());
  EXPECT_FALSE(std::filesystem::exists(journal));
  // Switched on: the audio file will hold everything kept so far, so the journal does too.
  delegate->setAudioSavingDuringSession(true);
  // A second level, 0.4 after 0.2, tells the two halves apart. The size below covers 32,000
  // samples, so the second recorded before the switch must be in the journal too.
  for (int i = 0; i < 10; ++i) deliver(block(0.4f));
  pump([&] { return std::filesystem::exists(journal) && std::filesystem::file_size(journal) == 16 + 32'000 * 4; });
  EXPECT_EQ(session::RecordingJournal::read(journal), delegate->allAudioSamples());
  // Switched off: the audio so far is written, and the journal goes after it.
  delegate->setAudioSavingDuringSession(false);
  // The flag drops at once, while the audio file and the removal of the journal follow on the
  // writer's side and are waited for.
  EXPECT_FALSE(delegate->isJournalingRecording());
  pump([&] { return store->loadSession(id)->audioFilePath.has_value() && !std::filesystem::exists(journal); });
  delegate->stopRecordingAndFinalize();
  settle();
}

TEST_F(RecordingTest, AutoSaveEveryThirtySecondsRewritesUpdatedAt) {
  startRecordingReady();
  const auto id = *delegate->transcriptState()->sessionId.get();
  const auto before = store->loadSession(id)->updatedAt;
  // The clock gives the timestamps and the queue drives the timers, and they move separately. With
  // the clock already 30 s ahead, a save that came too early would show as a changed updatedAt
  // after 29 s.
  clock += std::chrono::seconds(30);
  queue->advance(std::chrono::seconds(29));
  EXPECT_EQ(store->loadSession(id)->updatedAt, before);
  queue->advance(std::chrono::seconds(1));
  EXPECT_EQ(store->loadSession(id)->updatedAt, clock);
  // The file holds it too.
  session::SessionStore reread([&] {
    session::SessionStore::Dependencies d;
    const auto sessions = home.dataHome() / "Mirel" / "sessions";
    d.sessionsDirectory = [sessions] { return std::optional<std::filesystem::path>(sessions); };
    d.bus = &bus;
    return d;
  }());
  EXPECT_EQ(reread.loadSession(id)->updatedAt, clock);
  delegate->stopRecordingAndFinalize();
  // A timer left behind would go on saving a session that has ended.
  EXPECT_FALSE(delegate->hasAutoSaveTimer());
}

TEST_F(RecordingTest, AbandonWhileTheLastSessionIsProcessedCancelsIt) {
  startRecordingReady();
  const auto id = *delegate->transcriptState()->sessionId.get();
  // The stop leaves the job with the fake post-processor, so the reset finds the recorder idle but
  // its last session still in processing.
  delegate->stopRecordingAndFinalize();
  pump([&] { return postProcessor->jobs.size() == 1; });
  delegate->resetRecordingState();
  ASSERT_EQ(postProcessor->cancelled.size(), 1u);
  EXPECT_EQ(postProcessor->cancelled[0], id);
  // The reset also clears the current session id, so nothing refers to the abandoned session any
  // more.
  EXPECT_FALSE(delegate->transcriptState()->sessionId.get());
}

TEST_F(RecordingTest, HotkeyPressIsIgnoredUntilTheEngineIsReadyThenToggles) {
  build();
  delegate->handleRecordingHotkeyDown();
  // startRecording() would print its refusal, so empty output shows that the hotkey handler turns
  // the press away before calling it.
  EXPECT_TRUE(printed.empty());
  engine()->markReady();
  delegate->handleRecordingHotkeyDown();
  EXPECT_EQ(delegate->recordingState(), State::recording);
  // The same handler stops a running recording: the state decides what a press does.
  delegate->handleRecordingHotkeyDown();
  EXPECT_EQ(delegate->recordingState(), State::idle);
}

TEST_F(RecordingTest, LiveTextReachesTheOverlayOnlyInTranscriptionMode) {
  settings.setString(keys::overlayMode, "transcription");
  startRecordingReady();
  settle();
  ASSERT_TRUE(engine()->hasPartialHandler());
  engine()->emitPartial("hello there");
  // The text reaches the overlay through the queue, so it is visible only after the pending work
  // has run.
  queue->runPending();
  EXPECT_EQ(delegate->transcriptState()->overlayText.get(), "hello there");
  delegate->stopRecordingAndFinalize();
  settle();
  // The handler must go with the recording, or late text from the engine could still change the
  // overlay of a session that is over.
  EXPECT_FALSE(engine()->hasPartialHandler());
}

}  // namespace
}  // namespace mirel::app::test
