#pragma once
// Transcribes a stored session again from its saved audio, with a model the
// user picks: one job at a time, beside a live recording, in five-second
// chunks through an engine object of its own (Whisper hears as many chunks
// at once as fill its 30-s window, and each chunk keeps the words heard
// during its own samples), then optionally speaker detection and the
// language model's title, summary, tags and sentiment.
// Every step shows in the session's processing state and in progressStatus.
//
//   TranscriptionService service(dependencies);       // main thread only
//   service.retranscribe(sessionId, "small");           // returns at once
//   service.progressStatusChanged.connect([&] { show(service.progressStatus()); });
//   service.cancelTranscription();
//
// The job runs on the main thread and waits for the engine, the audio, the
// diarization and the language model on the TaskPool, so the main thread is
// never blocked. Cancellation is checked between steps and before each chunk.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/event_bus.h"
#include "base/logging.h"
#include "base/main_queue.h"
#include "base/settings_store.h"
#include "base/signal.h"
#include "base/task_pool.h"
#include "base/uuid.h"
#include "session/session.h"
#include "transcription/engine_factory.h"
#include "transcription/main_thread_job.h"
#include "transcription/retranscription_services.h"

namespace mirel::session {
class SessionStore;
}

namespace mirel::transcription {

class ModelManager;

class TranscriptionService {
 public:
  static constexpr std::size_t kChunkSize = 80'000;  // five seconds at 16 kHz
  // Whisper hears chunks together up to this much audio: its 30-s window,
  // less room for the half second a clip starts early.
  static constexpr std::size_t kHeardAtOnceSamples = 464'000;
  static constexpr double kSampleRate = 16'000.0;
  static constexpr double kVoiceProfileThreshold = 0.65;
  static constexpr std::int64_t kMinimumWordsForLanguageModel = 50;

  // A running job; its identity tells a job's own fields from a newer job's.
  struct Job {
    std::uint64_t number = 0;
    std::stop_source stop;
  };

  // Null members mean the process-wide ones.
  struct Dependencies {
    base::MainQueue* mainQueue = nullptr;
    base::TaskPool* taskPool = nullptr;
    base::SettingsStore* settings = nullptr;
    base::EventBus* eventBus = nullptr;
    session::SessionStore* store = nullptr;
    ModelManager* models = nullptr;  // taken on the main thread
    const EngineFactory* engines = nullptr;
    SpeakerDiarizer* diarizer = nullptr;           // none: speaker detection finds nothing
    MetadataGenerator* languageModel = nullptr;    // none: never available
    // The session's audio as 16 kHz mono samples; called on a pool task.
    // Empty: the store's loadAudioSamples.
    std::function<std::optional<std::vector<float>>(const session::Session&)> loadAudioSamples;
    // True while the session post-processor runs on the session (its activeTasks).
    std::function<bool(const base::Uuid&)> isPostProcessing;
  };

  TranscriptionService();
  explicit TranscriptionService(Dependencies dependencies);
  // A running job stops at its next step without touching anything.
  ~TranscriptionService();
  TranscriptionService(const TranscriptionService&) = delete;
  TranscriptionService& operator=(const TranscriptionService&) = delete;

  // ---- observable state ----
  const std::optional<base::Uuid>& activeSessionId() const { return activeSessionId_; }
  const std::optional<std::string>& progressStatus() const { return progressStatus_; }
  const std::shared_ptr<Job>& activeTask() const { return activeTask_; }
  base::Signal<> activeSessionIdChanged;
  base::Signal<> progressStatusChanged;
  base::Signal<> activeTaskChanged;

  bool isTranscribing() const { return activeSessionId_.has_value(); }
  bool isTranscribing(const base::Uuid& sessionId) const { return activeSessionId_ == sessionId; }

  // Cancels a running job and starts one for this session. A session still
  // recording or being post-processed is refused (error log, nothing changed).
  void retranscribe(const base::Uuid& sessionId, const std::string& modelId);
  void cancelTranscription();

 private:
  MainThreadJob performRetranscription(std::shared_ptr<Job> job, base::Uuid sessionId, std::string modelId);

  template <class F>
  auto onPool(F work) {
    return transcription::onPool(pool(), queue(), life_, std::move(work));
  }

  bool owns(const std::shared_ptr<Job>& job) const { return activeTask_ == job; }
  void setProgress(const std::shared_ptr<Job>& job, const base::Uuid& sessionId, std::string text);
  // Clearing and resetting act only while the fields still belong to `job`.
  void clearJob(const std::shared_ptr<Job>& job);
  void resetAndClearJob(const std::shared_ptr<Job>& job, const base::Uuid& sessionId);
  std::string displayName(const std::string& modelId);

  void setActiveSessionId(std::optional<base::Uuid> value);
  void setProgressStatus(std::optional<std::string> value);
  void setActiveTask(std::shared_ptr<Job> value);

  base::MainQueue& queue() const;
  base::TaskPool& pool() const;
  base::SettingsStore& settings() const;
  base::EventBus& bus() const;
  session::SessionStore& store() const;
  ModelManager& models() const;
  const EngineFactory& engines() const;

  Dependencies deps_;
  base::Logger log_{"TranscriptionService"};
  std::optional<base::Uuid> activeSessionId_;
  std::optional<std::string> progressStatus_;
  std::shared_ptr<Job> activeTask_;
  std::uint64_t nextJob_ = 0;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace mirel::transcription
