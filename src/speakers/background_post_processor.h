#pragma once
// The post-processor of the running application: one run per session that
// transcribes the tail, finds and names the speakers and asks the language
// model for title, summary, tags and sentiment, writing each result through
// the session store as it arrives.
//
//   auto processor = BackgroundPostProcessor::create(dependencies);  // main thread
//   processor->process(job);               // returns at once; the run starts on the main queue
//   processor->whenIdle([] { ... });       // after every run alive now has ended
//
// A run lives on the main thread and waits for the engine, the diarization
// service and the language model on the task pool; it holds the processor
// weakly and stops where it is once the processor is gone. Results are merged
// into the session as it is when they arrive, so edits made meanwhile stay.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_bus.h"
#include "base/logging.h"
#include "base/main_queue.h"
#include "base/settings_store.h"
#include "base/task_pool.h"
#include "speakers/session_post_processor.h"
#include "speakers/speaker_diarization_service.h"
#include "speakers/voice_profile_store.h"
#include "transcription/main_thread_job.h"
#include "transcription/retranscription_services.h"

namespace mirel::speakers {

class BackgroundPostProcessor final : public SessionPostProcessor,
                                      public std::enable_shared_from_this<BackgroundPostProcessor> {
 public:
  static constexpr double kSampleRate = 16'000.0;
  static constexpr float kVoiceProfileThreshold = 0.65f;
  static constexpr std::int64_t kMinimumWordsForLanguageModel = 50;

  // Null members mean the process-wide ones, except where said.
  struct Dependencies {
    base::MainQueue* mainQueue = nullptr;
    base::TaskPool* taskPool = nullptr;
    base::SettingsStore* settings = nullptr;
    base::EventBus* bus = nullptr;
    session::SessionStore* store = nullptr;
    // None: every diarization fails as without models.
    std::shared_ptr<SpeakerDiarizationService> diarization;
    // None: no voice profiles. Read on the main thread.
    const VoiceProfileStore* voiceProfiles = nullptr;
    // None: the language model is never available.
    transcription::MetadataGenerator* languageModel = nullptr;
    // A notice to the user (title, body); empty: the installed notification
    // service, if any.
    std::function<void(const std::string&, const std::string&)> notify;
    // The "[Diarization] " lines; empty: standard output.
    std::function<void(std::string_view)> print;
  };

  // One registered run: its stop source is the run's cancellation.
  struct Run {
    base::Uuid sessionId;
    std::uint64_t number = 0;
    std::stop_source stop;
    bool replaced = false;  // a newer run of the session took over
    bool ended = false;
  };

  static std::shared_ptr<BackgroundPostProcessor> create(Dependencies dependencies);
  ~BackgroundPostProcessor() override;

  void process(Job job) override;
  void cancelProcessing(const base::Uuid& sessionId) override;
  bool isProcessing(const base::Uuid& sessionId) const override;
  void whenIdle(std::function<void()> done) override;

  const std::map<base::Uuid, std::shared_ptr<Run>>& activeTasks() const { return activeTasks_; }

 private:
  explicit BackgroundPostProcessor(Dependencies dependencies);

  struct Assignment;
  struct RunGuard;

  void start(const std::shared_ptr<Run>& run, Job job);
  transcription::MainThreadJob perform(std::shared_ptr<Run> run, Job job);
  void handleCancellation(const std::shared_ptr<Run>& run);
  void removeEntry(const std::shared_ptr<Run>& run);
  void runEnded(const std::shared_ptr<Run>& run);

  // Steps between the awaits, all on the main thread.
  void tailFailed(const base::Uuid& sessionId, std::size_t samples, const std::string& description);
  void appendTail(const base::Uuid& sessionId, std::string text, double startTime, std::size_t samples);
  // The tail as Whisper heard it after the recording's chunks: the words it
  // heard again leave the latest segment.
  void applyLiveHearing(const base::Uuid& sessionId, const Job& job, const transcription::LiveContext::Heard& heard);
  // A failed automatic generation, said once as a notice.
  void notifyGenerationFailed(const base::Uuid& sessionId, const std::string& reason);
  // A failed speaker step, with its reason and what to do, said once.
  void notifySpeakersFailed(const std::exception& error, const SpeakerDiarizationService* diarization);
  // Shows the notice unless `last` already holds the same body.
  void notifyOnce(std::optional<std::string>& last, const std::string& title, const std::string& body);
  // Whether the offline pass runs (lines A and B).
  bool offlinePassNeeded(const base::Uuid& sessionId);
  // Writes the speaker ids and new names into the session as it is now and
  // saves it; false when it is gone.
  bool applySpeakers(const base::Uuid& sessionId, Assignment assignment,
                     const std::vector<session::SpeakerSegment>& speakerSegments);

  template <class F>
  auto onPool(F work) {
    return transcription::onPool(pool(), queue(), weak_from_this(), std::move(work));
  }

  void print(const std::string& line) const;
  base::MainQueue& queue() const;
  base::TaskPool& pool() const;
  base::SettingsStore& settings() const;
  base::EventBus& bus() const;
  session::SessionStore& store() const;

  struct IdleWaiter {
    std::vector<std::weak_ptr<Run>> runs;
    std::function<void()> done;
  };

  Dependencies deps_;
  base::Logger logger_{"SessionPostProcessor"};
  std::map<base::Uuid, std::shared_ptr<Run>> activeTasks_;
  // Runs whose work has not ended, registered or not (a cancelled run may
  // still be waiting for the engine).
  std::vector<std::shared_ptr<Run>> live_;
  std::vector<IdleWaiter> idleWaiters_;
  std::uint64_t nextRun_ = 0;
  // The last notice of each kind still standing; cleared when that step works.
  std::optional<std::string> lastGenerationFailure_, lastSpeakerFailure_;
};

}  // namespace mirel::speakers
