#pragma once
// Push-to-talk dictation: while Ctrl+Space is held the microphone is
// captured; on release everything captured is transcribed in one batch and
// handed to the output (clipboard and paste). With a streaming engine a live
// session feeds the overlay meanwhile; its text is never output. Empty or
// hallucinated results give "No Speech Detected". Nothing is stored.
//
// A dictation during a recording runs batch-only beside it, with its own
// capture: the transcript state, overlay, overlayMode, partial-result
// callback, streaming session and status icon stay the recording's.
//
// Main thread only. Engine calls run on the task pool (the engine serves
// them in order) and come back to the main queue; every step that outlives
// its call carries the dictation's id and does nothing once it is stale.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/app_delegate.h"
#include "app/core/download_overlay_window.h"
#include "app/core/notification_service.h"
#include "app/core/overlay_window.h"
#include "audio/audio_capture_provider.h"
#include "audio/audio_preprocessor.h"
#include "audio/microphone_authorization.h"
#include "base/logging.h"
#include "base/main_queue.h"
#include "base/settings_store.h"
#include "base/task_pool.h"
#include "base/uuid.h"
#include "session/transcript_state.h"
#include "transcription/transcription_engine.h"

namespace mirel::app {

// What dictation needs of the application delegate.
class DictationHost {
 public:
  virtual ~DictationHost() = default;
  virtual std::shared_ptr<transcription::TranscriptionEngine> engine() = 0;
  virtual session::TranscriptState& transcriptState() = 0;
  virtual void handleAudioLevel(float level, bool stealth) = 0;
  virtual void updateStatusIcon(StatusIcon icon) = 0;
  virtual void refreshIdleInterface() = 0;
  virtual bool isRecording() const = 0;
  virtual void reportDictation(AppDelegate::DictationState state, bool starting) = 0;
  // The engine-family settings to hand over on the pool before the engine
  // calls (AppDelegate::engineSettingsForDictation); empty: none.
  virtual std::function<void()> engineSettings(bool /*whisperVocabulary*/) { return {}; }
  // Beside a recording: runs `work` (the dictation's engine calls) so that
  // its text never reaches the recording's live text, and leaves the
  // recording's handler as it was (AppDelegate::transcribeBesideRecording).
  // Nothing: the work runs on the pool as any other.
  virtual std::optional<base::TaskHandle<std::string>> transcribeBesideRecording(std::function<std::string()> /*work*/) {
    return std::nullopt;
  }
};

class DictationController : public std::enable_shared_from_this<DictationController> {
 public:
  using State = AppDelegate::DictationState;

  struct Dependencies {
    DictationHost* host = nullptr;
    base::MainQueue* queue = nullptr;   // null: MainQueue::shared()
    base::TaskPool* pool = nullptr;     // null: TaskPool::shared()
    base::SettingsStore* settings = nullptr;
    std::shared_ptr<OverlayWindow> overlay;
    std::shared_ptr<DownloadOverlayWindow> downloadOverlay;
    std::shared_ptr<NotificationService> notices;
    std::shared_ptr<audio::MicrophoneAuthorization> microphoneAuthorization;
    std::function<std::shared_ptr<audio::AudioCaptureProvider>()> makeMicrophoneCapture;
    std::function<void(const std::string&)> output;
    std::function<void(const std::string&)> printLine;  // "[Dictation] " traces; empty: stdout
  };

  static std::shared_ptr<DictationController> create(Dependencies dependencies);
  explicit DictationController(Dependencies dependencies);

  void handleDictateKeyDown();
  void handleDictateKeyUp();
  void cancelDictation();

  State state() const { return state_; }
  bool isStarting() const { return isDictationStarting_; }

 private:
  void startDictation();
  void continueStart(base::Uuid id, bool stealth, bool batchOnly);
  void startCapture(base::Uuid id, bool stealth, bool batchOnly);
  void handleDictationAudioBuffer(std::vector<float> block, base::Uuid id);
  void stopDictationAndTranscribe();
  void transcribeDictation(std::vector<float> samples, base::Uuid id);
  void finishDictation(const base::Uuid& id);
  void endStart();
  void restoreOverlayMode();
  void setState(State state);
  void notify(const std::string& title, const std::string& body);
  void print(const std::string& line) const;
  std::weak_ptr<DictationController> weak() { return weak_from_this(); }

  Dependencies deps_;
  base::MainQueue& queue_;
  base::TaskPool& pool_;
  base::SettingsStore& settings_;
  base::Logger logger_{"AppDelegate"};

  std::shared_ptr<audio::AudioCaptureProvider> capture_;
  std::vector<float> captured_;
  std::unique_ptr<audio::AudioPreprocessor> preprocessor_;
  bool isUsingStreamingDictation_ = false;
  std::optional<std::string> savedOverlayMode_;
  bool keyReleasedDuringInit_ = false;
  bool isDictationStarting_ = false;
  bool batchOnly_ = false;  // this dictation runs beside a recording
  State state_ = State::idle;
  base::Uuid dictationID_ = base::Uuid::random();
  std::shared_ptr<std::stop_source> dictationTask_;
  std::uint64_t blockCount_ = 0;
};

}  // namespace mirel::app
