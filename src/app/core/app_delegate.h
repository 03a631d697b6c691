#pragma once
// The application delegate: holds the long-lived services the composition
// root (AppServices) lends it, runs launch and shut-down, keeps the one live
// transcription engine, and drives recordings (capture, silence gate,
// five-second chunks, auto-save, audio file, hand-over to the
// post-processor). Plain C++: the Qt shell plugs its tray, panels, alerts
// and hot keys in through the small interfaces below.
//
//   auto delegate = AppDelegate::create(deps);   // on the main thread
//   delegate->applicationDidFinishLaunching();
//   ...
//   delegate->applicationWillTerminate();
//
// Every member runs on the main thread. Engine, server and capture-manager
// calls block, so they run on the task pool (engine calls in submission
// order through one serial queue) and come back to the main queue; work that
// may outlive the moment holds the delegate weakly.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/download_overlay_window.h"
#include "app/core/engine_binding.h"
#include "app/core/gpu_preflight.h"
#include "app/core/hotkey_manager.h"
#include "session/transcript_state.h"
#include "app/core/notification_service.h"
#include "app/core/overlay_window.h"
#include "app/core/pending_audio.h"
#include "app/core/popover_controller.h"
#include "app/core/silence_gate.h"
#include "app/core/status_item.h"
#include "app/core/updater_controller.h"
#include "audio/alert_presenter.h"
#include "audio/audio_capture_provider.h"
#include "audio/audio_preprocessor.h"
#include "audio/audio_source_manager.h"
#include "audio/microphone_authorization.h"
#include "base/event_bus.h"
#include "base/logging.h"
#include "base/main_queue.h"
#include "base/serial_queue.h"
#include "base/settings_store.h"
#include "base/task_pool.h"
#include "base/uuid.h"
#include "llm/chat_model_speed.h"
#include "llm/llm_server_manager.h"
#include "screen/screen_recording_manager.h"
#include "screen/screenshot_manager.h"
#include "session/session_store.h"
#include "speakers/session_post_processor.h"
#include "speakers/speaker_diarization_service.h"
#include "transcription/model_download_state.h"
#include "transcription/model_manager.h"
#include "transcription/transcription_engine_state.h"

namespace mirel::transcription {
class TranscriptionService;
}

namespace mirel::app {

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
  struct Token {};

 public:
  enum class RecordingState { idle, recording, transcribing };
  enum class DictationState { idle, recording, transcribing };

  // What the status item and the download panel show while no recording runs.
  struct NonRecordingUIState {
    enum class Kind { downloading, downloadingDiarization, ready, loadingModel, error };
    Kind kind = Kind::ready;
    std::optional<transcription::ModelDownloadState> download;
    std::optional<speakers::DiarizationDownloadState> diarization;
  };

  // Null pointers and empty functions mean the process-wide instance, or a
  // stand-in that logs, for subsystems not built yet.
  struct Dependencies {
    base::MainQueue* mainQueue = nullptr;
    base::TaskPool* taskPool = nullptr;
    base::EventBus* bus = nullptr;
    base::SettingsStore* settings = nullptr;
    session::SessionStore* sessionStore = nullptr;
    audio::AudioSourceManager* audioSourceManager = nullptr;
    transcription::ModelManager* modelManager = nullptr;
    std::shared_ptr<audio::MicrophoneAuthorization> microphoneAuthorization;

    EngineFactory engineFactory;
    std::function<GpuProbeResult()> gpuProbe;  // empty: probeMlx
    std::function<std::string()> systemName;   // empty: os-release PRETTY_NAME
    // This machine's memory read bandwidth in GB/s (measured once per machine,
    // on a pool thread). Empty: the default engine is not checked for speed.
    std::function<double()> readBandwidth;
    // This machine's single-precision product rate in GFLOP/s, likewise.
    // Empty: the default chat model is not checked for speed.
    std::function<double()> sgemmRate;
    // Both figures when this machine's are known already (never measures):
    // for the settings window's warning about a slow chat model.
    std::function<std::optional<llm::MachineSpeed>()> knownMachineSpeed;
    std::function<void(base::SettingsStore&)> registerDefaults;
    std::function<std::shared_ptr<audio::AudioCaptureProvider>()> makeMicrophoneCapture;
    std::shared_ptr<session::TranscriptState> transcriptState;

    std::shared_ptr<StatusItem> statusItem;
    std::shared_ptr<PopoverController> popover;
    std::shared_ptr<OverlayWindow> overlayWindow;
    std::shared_ptr<DownloadOverlayWindow> downloadOverlay;
    std::shared_ptr<NotificationService> notificationService;
    std::shared_ptr<HotkeyManager> hotkeyManager;
    std::shared_ptr<UpdaterController> updaterController;
    std::shared_ptr<audio::AlertPresenter> alertPresenter;

    std::shared_ptr<llm::LLMServerManager> llmServerManager;
    std::shared_ptr<speakers::SpeakerDiarizationService> speakerDiarizationService;
    std::shared_ptr<speakers::SessionPostProcessor> postProcessor;
    // Re-transcription of stored sessions, for the popover; null: none run.
    transcription::TranscriptionService* transcriptionService = nullptr;
    // Called at launch step 8.
    std::function<std::shared_ptr<screen::ScreenRecordingManager>()> screenRecordingManager;
    std::function<std::shared_ptr<screen::ScreenshotManager>()> screenshotManager;

    std::function<session::Date()> now;  // empty: the system clock
    // The "[Recording] " and "[Diarization] " trace lines; empty: stdout.
    std::function<void(const std::string&)> printLine;
    // Off only to measure what the crash journal of a recording costs.
    bool recordingJournal = true;
    // Off when another process may be recording into the same sessions
    // (this one does not hold the single-instance lock): their journals
    // are live, not interrupted.
    bool recoverInterruptedRecordings = true;
  };

  static std::shared_ptr<AppDelegate> create(Dependencies dependencies);
  AppDelegate(Token, Dependencies dependencies);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // ---- launch and shut-down ----
  void applicationDidFinishLaunching();
  void applicationWillTerminate();
  void handleDictateEnabledChange();

  // ---- GPU pre-flight ----
  bool runMetalPreflight();
  void disableAIFeatures(const std::string& reason);
  void showAIUnavailableAlert(const std::string& reason, bool switched);
  // At launch, with no model ever chosen: the default Voxtral model when this
  // machine can stream it in real time, else the Whisper fallback, with an
  // alert that says why. The language-model features stay as they are.
  void checkDefaultEngineSpeed();
  // At launch, with no chat model ever chosen: the largest built-in one
  // whose longest request fits its time-out on this machine.
  void checkDefaultChatModel();
  // The first Whisper model of the catalogue ("base" when it lists none).
  std::string fallbackWhisperModel() const;
  // What one streaming step of the default Voxtral model (6-bit) reads:
  // its weights and caches, as bench/voxtral measures it.
  static constexpr double kDefaultVoxtralStepBytes = 4.5e9;
  static constexpr double kStreamingStepMs = 80.0;

  // ---- engine selection and model loading ----
  void ensureTranscriptionEngine(transcription::TranscriptionEngineType type);
  void loadTranscriptionModel(std::shared_ptr<std::stop_source> task);
  void handleModelChange();
  void handleEngineStateChange(const transcription::TranscriptionEngineState& state);
  void showModelLoadFailedAlert(const std::string& description);
  bool isTranscriptionDisabled() const;
  void handleModelDownloadState(const base::Event& event);
  void handleDiarizationDownloadState(const base::Event& event);
  void recordModelDownloadState(const transcription::ModelDownloadState& state);
  bool selectedModelJustDownloaded(const transcription::ModelDownloadState& state) const;
  std::optional<transcription::ModelDownloadState> selectDownloadToShow() const;
  NonRecordingUIState deriveNonRecordingUIState(bool forceLoading) const;
  void applyNonRecordingUIState(const NonRecordingUIState& state);
  void refreshNonRecordingUI(bool forceLoading);
  void updateStatusIcon(StatusIcon icon);

  // ---- live setting changes ----
  void handleUserDefaultsChange();
  void restartStreamingSession(const std::string& language);

  // ---- recording controller ----
  void handleRecordingHotkeyDown();
  void startRecording();
  void stopRecordingAndFinalize();
  void resetRecordingState();
  void handleCaptureError(const audio::AudioCaptureProviderError& error);
  void handleHotkeyRegistrationFailure(std::int32_t status);
  void setScreenRecordingDuringSession(bool on);
  void setScreenshotsDuringSession(bool on);
  void setAudioSavingDuringSession(bool on);
  void showPermissionNotification(session::AudioSource source);
  // Why a recording cannot start while no model is ready, as a notice.
  void notifyRecordingUnavailable();

  // ---- recording audio pipeline ----
  void handleAudioLevel(float level, bool stealth);
  void processRecordingBuffer(std::vector<float> block);
  void ensureStreamingFeedTask();
  void autoSaveSession();
  // The journal of the running recording's kept audio (<UUID>.recording),
  // written on the writer queue. What it holds is touched only there.
  struct RecordingJournalSlot;
  // Writes <sessions>/<UPPER-UUID>.m4a on the writer queue and attaches it;
  // `done` (main thread) follows either way. A journal handed over is
  // removed once the file is complete on disk, and kept when the write fails.
  void saveSessionAudioFile(std::shared_ptr<const std::vector<float>> samples, const base::Uuid& sessionId,
                            std::function<void()> done = {}, std::shared_ptr<RecordingJournalSlot> journal = {});
  // Starts journaling the kept audio, beginning with `kept` (what was kept so far).
  void openRecordingJournal(const base::Uuid& sessionId, std::shared_ptr<const std::vector<float>> kept);
  void journalKeptAudio(const std::vector<float>& block);
  // Ends the journal: deleted, or closed and kept for the next launch to recover.
  void closeRecordingJournal(bool remove);
  // At launch: closes recordings an earlier run left open and rebuilds their audio.
  void recoverInterruptedRecordings();
  void removeStaleTemporaryFiles();

  // ---- saves the disk refused (full, or out of descriptors) ----
  // What was captured stays in memory: failed session files and audio files
  // are written again on a timer, at the next stop, and (from the journal)
  // at the next start. One notice names the cause until everything is saved.
  struct PendingAudioSave {
    std::shared_ptr<const std::vector<float>> samples;
    base::Uuid sessionId;
    std::shared_ptr<RecordingJournalSlot> journal;
  };
  void watchStorageFailures();
  void audioSaveFailed(std::shared_ptr<const std::vector<float>> samples, const base::Uuid& sessionId,
                       std::shared_ptr<RecordingJournalSlot> journal, const std::string& error);
  // The writer-queue callback of a journal that stopped; it reports on the main queue.
  std::function<void(const std::string&)> journalFailureHandler(const base::Uuid& sessionId);
  void journalFailed(const base::Uuid& sessionId, const std::string& error);
  void reportStorageFailure(const std::string& error);
  void retryFailedSaves();
  void scheduleStorageRetry();
  void endStorageRetryWhenSaved();
  // Sessions a kill interrupted while their last seconds were transcribed:
  // once the engine is ready with the model they were recorded with, that
  // part of their audio file goes through the post-processor again.
  void finishIncompleteTranscripts();
  std::set<base::Uuid> finishingTranscripts_;
  bool isJournalingRecording() const { return journal_ != nullptr; }

  // ---- observed state, for the shell and tests ----
  RecordingState recordingState() const { return recordingState_; }
  const base::Uuid& recordingID() const { return recordingID_; }
  bool metalAvailable() const { return metalAvailable_; }
  const transcription::TranscriptionEngineState& modelState() const { return modelState_; }
  bool isModelLoadInProgress() const { return isModelLoadInProgress_; }
  const std::shared_ptr<transcription::TranscriptionEngine>& transcriptionEngine() const { return engine_.engine; }
  transcription::TranscriptionEngineType transcriptionEngineType() const { return engine_.type; }
  const std::shared_ptr<session::TranscriptState>& transcriptState() const { return transcriptState_; }
  // Null until launch step 8.
  const std::shared_ptr<screen::ScreenRecordingManager>& screenRecordingManager() const { return screenRecordingManager_; }
  const std::shared_ptr<screen::ScreenshotManager>& screenshotManager() const { return screenshotManager_; }
  bool isUsingStreamingTranscription() const { return isUsingStreamingTranscription_; }
  const std::optional<std::string>& activeStreamingLanguage() const { return activeStreamingLanguage_; }
  bool isRestartingStreamingSession() const { return isRestartingStreamingSession_; }
  const std::vector<float>& allAudioSamples() const { return allAudioSamples_; }
  const PendingAudio& pendingAudio() const { return pending_; }
  const SilenceGate& silenceGate() const { return gate_; }
  // Seconds of audio received in this recording (dropped blocks included).
  double recordingPosition() const { return static_cast<double>(recordedSamples_) / PendingAudio::kSampleRate; }
  bool hasAutoSaveTimer() const { return autoSaveTimer_ != base::MainQueue::kNoTimer; }
  bool hasAudioPreprocessor() const { return audioPreprocessor_ != nullptr; }
  const std::shared_ptr<audio::AudioCaptureProvider>& audioCapture() const { return audioCapture_; }
  const std::optional<std::string>& activeDownloadModelId() const { return activeDownloadModelId_; }
  // Chunk tasks of any recording not yet finished.
  std::size_t chunkTasksInFlight() const { return chunkTasksInFlight_; }

  // Dictation (its own controller) reports here so a recording never
  // starts beside it.
  void setDictationState(DictationState state) { dictationState_ = state; }
  void setDictationStarting(bool starting) { isDictationStarting_ = starting; }
  DictationState dictationState() const { return dictationState_; }
  // The engine-family settings a dictation hands over before its engine
  // calls, exactly as a recording does: Voxtral's decoding fields and, with
  // `whisperVocabulary`, Whisper's vocabulary. Taken on the main thread (it
  // binds the current engine); the closure runs on the pool right before the
  // call it prepares and reads the settings then.
  std::function<void()> engineSettingsForDictation(bool whisperVocabulary) const;
  // A dictation's transcription beside a recording: on the queue that orders
  // the recording's engine calls, with the recording's live-text handler off
  // meanwhile and put back exactly as it was, so dictated words never reach
  // the recording's overlay. Main thread.
  base::TaskHandle<std::string> transcribeBesideRecording(std::function<std::string()> work);

  static std::string_view caseName(RecordingState state);

 private:
  struct RecordingRun;

  void registerObservers();
  void removeObservers();
  void print(const std::string& line) const;
  std::string selectedModel() const;
  transcription::TranscriptionEngineType engineTypeFor(const std::string& id) const;
  void installStateHandler();
  void startModelLoadTask();
  // Runs `work` on the engine's serial queue, then `then` on the main queue
  // while the delegate lives.
  void onEngine(std::function<void()> work, std::function<void(base::TaskResult<void>)> then = {});
  void applyEngineSettingsOnPool(const EngineBinding& binding, bool whisperVocabulary) const;
  void detachEngineAfterRecording(bool wasStreaming, bool logEnd);
  void startStreamingTranscription(const std::string& language);
  void installLiveTextHandler(bool install);
  void startCaptureProvider(const session::Session& session);
  void finishRecording(bool afterCaptureError);
  void maybeStartPostProcessing(const std::shared_ptr<RecordingRun>& run);
  void transcribeChunk(PendingAudio::Chunk chunk);
  // What a segment's text becomes when the next chunk's join keeps
  // `previousKept` bytes of its chunk's text `previous`; nothing to change.
  std::optional<std::string> keptSegmentEnd(const base::Uuid& segmentId, const std::string& previous,
                                            std::size_t previousKept) const;
  // A stored segment's text, in the live transcript and the session.
  void replaceSegmentText(const base::Uuid& segmentId, const std::string& text);
  // Gate and pending buffer for a block cleaned and timed by the pipeline.
  void passToPending(std::vector<float> block, std::int64_t startSample);
  // A block the gate let through: pending audio and the streaming feed.
  void admit(const std::vector<float>& block, std::int64_t startSample);
  // At a stop: the noise suppressor's held samples into the pending audio.
  void flushPreprocessorIntoPending();
  void afterPostProcessingSettles(std::function<void()> done);
  void stopAutoSaveTimer();
  void startAutoSaveTimer();
  void releaseBuffers();

  Dependencies deps_;
  base::MainQueue& queue_;
  base::TaskPool& pool_;
  base::EventBus& bus_;
  base::SettingsStore& settings_;
  session::SessionStore& sessionStore_;
  audio::AudioSourceManager& audioSourceManager_;
  transcription::ModelManager& modelManager_;
  base::Logger logger_{"AppDelegate"};

  // Shell and neighbours, in the order the delegate declares its fields.
  std::shared_ptr<StatusItem> statusItem_;
  std::shared_ptr<PopoverController> popover_;
  std::shared_ptr<HotkeyManager> hotkeyManager_;
  std::shared_ptr<audio::AudioCaptureProvider> audioCapture_;
  EngineBinding engine_;
  std::shared_ptr<speakers::SpeakerDiarizationService> speakerDiarizationService_;
  std::shared_ptr<llm::LLMServerManager> llmServerManager_;
  std::shared_ptr<OverlayWindow> overlayWindow_;
  std::shared_ptr<DownloadOverlayWindow> downloadOverlay_;
  std::shared_ptr<UpdaterController> updaterController_;
  std::shared_ptr<NotificationService> notificationService_;
  // A refused screen recording is said once per run.
  bool screenRecordingRefusalSaid_ = false;
  void sayScreenRecordingRefusal(const std::exception_ptr& error);
  std::shared_ptr<audio::AlertPresenter> alertPresenter_;
  std::shared_ptr<speakers::SessionPostProcessor> postProcessor_;
  std::shared_ptr<screen::ScreenRecordingManager> screenRecordingManager_;
  std::shared_ptr<screen::ScreenshotManager> screenshotManager_;
  std::shared_ptr<session::TranscriptState> transcriptState_;

  bool isDictationStarting_ = false;
  std::vector<float> allAudioSamples_;
  bool metalAvailable_ = true;
  std::shared_ptr<std::stop_source> modelLoadTask_;
  bool isModelLoadInProgress_ = false;
  base::Uuid modelLoadID_ = base::Uuid::random();
  RecordingState recordingState_ = RecordingState::idle;
  base::Uuid recordingID_ = base::Uuid::random();
  DictationState dictationState_ = DictationState::idle;
  transcription::TranscriptionEngineState modelState_;
  std::map<std::string, transcription::ModelDownloadState> downloadStatesByModelId_;
  std::optional<std::string> activeDownloadModelId_;
  std::optional<speakers::DiarizationDownloadState> diarizationDownloadState_;
  base::MainQueue::TimerId autoSaveTimer_ = base::MainQueue::kNoTimer;
  PendingAudio pending_;
  std::int64_t recordedSamples_ = 0;
  bool isUsingStreamingTranscription_ = false;
  std::optional<std::string> activeStreamingLanguage_;
  bool isRestartingStreamingSession_ = false;
  std::vector<float> streamingFeedBuffer_;
  std::shared_ptr<std::stop_source> streamingFeedTask_;
  SilenceGate gate_;
  // Blocks the gate has not decided on yet (see passToPending).
  struct HeldBlock {
    std::vector<float> samples;
    std::int64_t start = 0;
  };
  std::vector<HeldBlock> gateOnset_;
  std::unique_ptr<audio::AudioPreprocessor> audioPreprocessor_;
  // The live-text handler installed on the engine for the running recording.
  transcription::TranscriptionEngine::PartialResultCallback liveTextHandler_;
  // Samples are kept from the moment audio saving was switched on, even with
  // both keeping settings off.
  bool keepSamplesForSaving_ = false;
  std::shared_ptr<RecordingJournalSlot> journal_;

  // The run being recorded; a stop hands it to its finalisation.
  std::shared_ptr<RecordingRun> run_;
  std::size_t chunkTasksInFlight_ = 0;
  std::size_t pendingFinalizations_ = 0;
  std::vector<std::function<void()>> settleWaiters_;

  std::vector<base::ObserverToken> observerTokens_;
  std::optional<std::uint64_t> settingsObserver_;
  std::unique_ptr<base::SerialQueue> engineQueue_;
  // The journal and the M4A are written on a thread of their own: whatever
  // fills the shared pool (chat requests waiting on a model), Stop saves.
  std::unique_ptr<base::TaskPool> writerPool_;
  std::unique_ptr<base::SerialQueue> audioWriter_;

  std::vector<PendingAudioSave> pendingAudioSaves_;
  // Audio files being written; quit waits for them and links what was written.
  struct AudioSaveInFlight;
  std::vector<std::shared_ptr<AudioSaveInFlight>> audioSavesInFlight_;
  // Settles a finished save on the main thread: links the file or keeps the samples.
  void settleAudioSave(const std::shared_ptr<AudioSaveInFlight>& save, const std::string& error);
  // At quit: waits up to `limit` for the audio writer, then links what it wrote.
  void finishAudioSavesBeforeQuit(std::chrono::milliseconds limit);
  // Says how much audio held in memory for a full disk is lost by quitting.
  void reportAudioLostAtQuit();
  base::MainQueue::TimerId storageRetryTimer_ = base::MainQueue::kNoTimer;
  std::size_t audioSaveRetriesInFlight_ = 0;
  bool storageNoticeShown_ = false;
  base::ScopedConnection saveFailedConnection_;
};

}  // namespace mirel::app
