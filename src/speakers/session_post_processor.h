#pragma once
// Finishes a stopped recording in the background: the last stretch is
// transcribed, speakers are found and named, the AI metadata is written.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/event_bus.h"
#include "base/main_queue.h"
#include "base/uuid.h"
#include "session/session_store.h"
#include "transcription/live_context.h"
#include "transcription/transcription_engine.h"

namespace mirel::speakers {

class SessionPostProcessor {
 public:
  struct Job {
    base::Uuid sessionId;
    std::vector<float> tail;  // under five seconds
    // The whole recording, only with speaker detection on; shared with the
    // audio writer so a long recording is held once.
    std::shared_ptr<const std::vector<float>> diarizationAudio;
    std::shared_ptr<transcription::TranscriptionEngine> engine;
    double tailStartTime = 0;  // of the first sample after the overlap
    // The tail's leading samples that repeat the end of the last chunk, and
    // that chunk's text and stored segment: a Whisper engine hears the tail
    // after that text and, when the overlap may hold speech (not only the
    // quiet before a join in a pause), the two texts are joined where their
    // words agree (the segment's end may be replaced by the tail's words).
    std::size_t tailOverlapSamples = 0;
    bool tailOverlapRepeatsSpeech = false;
    std::string precedingText;
    std::optional<base::Uuid> precedingSegmentId;
    // How Whisper heard the recording's chunks: a tail cut off in speech is
    // heard the same way, after them, and the words it hears again leave
    // the end of the latest segment a chunk stored. Null: the tail is
    // joined by its overlap alone.
    std::shared_ptr<transcription::LiveContext> liveContext;
    std::optional<base::Uuid> latestSegmentId;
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

// Until the post-processor lands: marks the session completed and posts
// sessionDidUpdate.
std::shared_ptr<SessionPostProcessor> makeCompletingPostProcessor(session::SessionStore& store, base::EventBus& bus,
                                                                  base::MainQueue& queue);

}  // namespace mirel::speakers
