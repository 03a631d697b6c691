#pragma once
// The live transcript of the recording or dictation in progress, observed by
// the popover's live panel and the overlay. It persists nothing: the store
// keeps the durable copy of every segment.
//
// Each field is an ObservedProperty: connect to it to hear of its changes;
// an equal assignment notifies nobody. The derived readings say which
// properties they read, so a view connects to those.
//
// Main thread only. While a recording runs, a repeating one-second timer on
// the main queue advances `elapsedTimeTick` (each firing posts the increment)
// so that readers of `elapsedTime` re-read it; the timer holds the state
// weakly, and the state cancels it when it goes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/main_queue.h"
#include "base/uuid.h"
#include "common/speaker_id.h"
#include "session/observed_property.h"
#include "session/transcript_segment.h"

namespace mirel::session {

class TranscriptState {
 public:
  struct Dependencies {
    std::shared_ptr<base::MainQueue> queue;  // null: MainQueue::shared() when the timer starts
    std::function<Date()> now = [] { return std::chrono::system_clock::now(); };
  };

  TranscriptState();
  explicit TranscriptState(Dependencies dependencies);
  ~TranscriptState();
  TranscriptState(const TranscriptState&) = delete;
  TranscriptState& operator=(const TranscriptState&) = delete;

  // ---- observed fields ----
  ObservedProperty<std::vector<TranscriptSegment>> segments;
  ObservedProperty<std::string> pendingText;  // transcribed, not yet a segment
  ObservedProperty<bool> isListening{false};
  ObservedProperty<bool> isTranscribing{false};
  ObservedProperty<bool> isSavingAudio{false};
  // The recording's journal could not be written (a full disk): what is
  // captured is kept in memory only until the disk takes it again.
  ObservedProperty<bool> isKeptInMemoryOnly{false};
  ObservedProperty<std::string> overlayText;  // the streaming engine's latest text
  ObservedProperty<bool> isStreaming{false};
  ObservedProperty<bool> isAudioReady{false};
  ObservedProperty<std::optional<base::Uuid>> sessionId;
  ObservedProperty<std::map<common::SpeakerId, std::string>> speakerNames;
  ObservedProperty<std::optional<Date>> recordingStartTime;
  ObservedProperty<std::uint64_t> elapsedTimeTick{0};
  // The running clock's timer (by identity); only this class starts and stops it.
  const ObservedProperty<std::optional<base::MainQueue::TimerId>>& elapsedTimer() const { return elapsedTimer_; }

  // Appends the segment; when not streaming, a pendingText equal to its text
  // is cleared.
  void appendSegment(TranscriptSegment segment);
  // Everything back to its initial value, the clock stopped.
  void reset();
  // reset(), then the session's id, listening, the start time and the clock.
  void startSession(const base::Uuid& sessionId);
  // Stops the clock and clears the flags and the overlay; the text, the id
  // and the start time stay until reset().
  void stopSession();

  // While streaming with overlay text: that text alone. Otherwise the
  // segments laid out like Session::fullTranscript (with speakerNames), then
  // pendingText after one space. Reads isStreaming, overlayText, segments,
  // speakerNames and pendingText.
  std::string fullText() const;
  // Seconds since recordingStartTime (0 without one). Reads elapsedTimeTick
  // and recordingStartTime.
  double elapsedTime() const;
  // Words of the segments; while streaming, the overlay's words when there
  // are more. Reads segments, isStreaming and overlayText.
  std::int64_t wordCount() const;

 private:
  void stopTimer();
  void startTimer();

  Dependencies deps_;
  ObservedProperty<std::optional<base::MainQueue::TimerId>> elapsedTimer_;
  // Timer firings and their posted increments find the state through this.
  std::shared_ptr<TranscriptState*> self_ = std::make_shared<TranscriptState*>(this);
  // The queue the timer was scheduled on, kept for cancelling it.
  std::shared_ptr<base::MainQueue> timerQueue_;
};

}  // namespace mirel::session
