#pragma once
// The services of later subsystems that the application core calls, as the
// core relies on them. Blocking members are called from pool tasks only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/uuid.h"
#include "transcription/transcription_engine.h"

namespace mirel::app {

// The embedded OpenAI-compatible server, as launch and shut-down use it.
class LLMServerManager {
 public:
  virtual ~LLMServerManager() = default;
  // Blocking; throws when the server cannot start.
  virtual void start() = 0;
  virtual int port() const = 0;
  // Blocking; never throws.
  virtual void preloadSelectedModel() = 0;
  // Blocking; never throws.
  virtual void stop() = 0;
};

// The running speaker-model download; the object of
// com.velkor.mirel.diarizationDownloadStateDidChange.
struct DiarizationDownloadState {
  enum class Phase { started, progress, finished, failed };
  double progress = 0;
  std::string status;
  Phase phase = Phase::started;
  friend bool operator==(const DiarizationDownloadState&, const DiarizationDownloadState&) = default;
};

class SpeakerDiarizationService {
 public:
  virtual ~SpeakerDiarizationService() = default;
  // Blocking; throws when the models cannot be prepared.
  virtual void prepareModels() = 0;
  virtual void prepareRealtimeSession() = 0;
  // Blocking; the chunk's dominant speaker, stable for the recording.
  virtual std::optional<std::int64_t> diarizeRealtimeChunk(std::span<const float> chunk, double startTime) = 0;
};

// Finishes a stopped recording in the background.
class SessionPostProcessor {
 public:
  struct Job {
    base::Uuid sessionId;
    std::vector<float> tail;  // under five seconds
    // The whole recording, only with speaker detection on; shared with the
    // audio writer so a long recording is held once.
    std::shared_ptr<const std::vector<float>> diarizationAudio;
    std::shared_ptr<transcription::TranscriptionEngine> engine;
    double tailStartTime = 0;
  };

  virtual ~SessionPostProcessor() = default;
  // Main thread. Replaces (and cancels) a running job for the same session.
  virtual void process(Job job) = 0;
  // Main thread. Cancels the session's job and sets its processing state to none.
  virtual void cancelProcessing(const base::Uuid& sessionId) = 0;
  virtual bool isProcessing(const base::Uuid& sessionId) const = 0;
  // Main thread. Calls `done` on the main thread once every job running now
  // has ended (at once, posted, when none runs).
  virtual void whenIdle(std::function<void()> done) = 0;
};

class ScreenRecordingManager {
 public:
  struct Stopped {
    std::filesystem::path movie;
    std::filesystem::path folder;
  };
  virtual ~ScreenRecordingManager() = default;
  virtual bool isRecording() const = 0;
  // Blocking; throws (not enabled, already recording, capture failures).
  virtual std::filesystem::path startRecording(const base::Uuid& sessionId, bool force) = 0;
  // Blocking; nothing when no recording ran.
  virtual std::optional<Stopped> stopRecording() = 0;
};

class ScreenshotManager {
 public:
  virtual ~ScreenshotManager() = default;
  virtual bool isCapturing() const = 0;
  // Blocking; throws when the series cannot start.
  virtual void startCapture(const base::Uuid& sessionId) = 0;
  // Immediate; the folder, or nothing when no screenshot was taken.
  virtual std::optional<std::filesystem::path> stopCapture() = 0;
};

}  // namespace mirel::app
