/*
 * Moves the live transcript's observed properties through a recording's start, progress and stop,
 * and derives text, elapsed time and word count from them on request. Starting a session resets
 * everything first, so nothing of the previous one carries over, while stopping leaves the text,
 * id and start time readable. The clock only nudges observers: its posted increments reach the
 * state through a weak pointer and do nothing once it is gone.
 */
#include "session/transcript_state.h"

#include <algorithm>

#include "session/session.h"
#include "text/unicode_text.h"

namespace mirel::session {

TranscriptState::TranscriptState() : TranscriptState(Dependencies{}) {}

TranscriptState::TranscriptState(Dependencies dependencies) : deps_(std::move(dependencies)) {}

TranscriptState::~TranscriptState() {
  // The state owns its timer; a firing already posted finds the state gone.
  if (elapsedTimer_.get() && timerQueue_) timerQueue_->cancelTimer(*elapsedTimer_.get());
}

void TranscriptState::appendSegment(TranscriptSegment segment) {
  // Compared before the move below empties the segment's text.
  const bool clearsPending = !isStreaming.get() && pendingText.get() == segment.text;
  segments.modify([&](auto& list) { list.push_back(std::move(segment)); });
  if (clearsPending) pendingText.set(std::string());
}

void TranscriptState::stopTimer() {
  if (auto id = elapsedTimer_.get(); id && timerQueue_) timerQueue_->cancelTimer(*id);
  elapsedTimer_.set(std::nullopt);
}

void TranscriptState::startTimer() {
  // Must come before timerQueue_ is replaced, because the old timer can only be cancelled on the
  // queue that scheduled it.
  stopTimer();
  timerQueue_ = deps_.queue ? deps_.queue : base::MainQueue::sharedPointer();
  if (!timerQueue_) base::MainQueue::shared();  // throws: a clock on no queue would never tick
  base::MainQueue* q = timerQueue_.get();
  std::weak_ptr<TranscriptState*> state = self_;
  // The firing only posts: the increment is a task of its own on the main queue.
  const auto id = q->scheduleTimer(std::chrono::seconds(1), true, [q, state] {
    q->post([state] {
      if (auto alive = state.lock()) (*alive)->elapsedTimeTick.modify([](std::uint64_t& tick) { ++tick; });
    });
  });
  elapsedTimer_.set(id);
}

void TranscriptState::reset() {
  stopTimer();
  segments.set({});
  pendingText.set(std::string());
  isListening.set(false);
  isTranscribing.set(false);
  isSavingAudio.set(false);
  isKeptInMemoryOnly.set(false);
  isStreaming.set(false);
  isAudioReady.set(false);
  overlayText.set(std::string());
  sessionId.set(std::nullopt);
  speakerNames.set({});
  recordingStartTime.set(std::nullopt);
  elapsedTimeTick.set(0);
}

void TranscriptState::startSession(const base::Uuid& id) {
  reset();
  sessionId.set(id);
  isListening.set(true);
  recordingStartTime.set(deps_.now());
  startTimer();
}

void TranscriptState::stopSession() {
  stopTimer();
  isListening.set(false);
  isTranscribing.set(false);
  isSavingAudio.set(false);
  isKeptInMemoryOnly.set(false);
  isStreaming.set(false);
  isAudioReady.set(false);
  overlayText.set(std::string());
}

std::string TranscriptState::fullText() const {
  if (isStreaming.get() && !overlayText.get().empty()) return overlayText.get();
  std::string text = transcriptText(segments.get(), speakerNames.get());
  const std::string& pending = pendingText.get();
  if (pending.empty()) return text;
  // Returned alone, so that no leading space appears.
  if (text.empty()) return pending;
  text += ' ';
  text += pending;
  return text;
}

double TranscriptState::elapsedTime() const {
  (void)elapsedTimeTick.get();
  const auto& start = recordingStartTime.get();
  if (!start) return 0;
  return std::chrono::duration<double>(deps_.now() - *start).count();
}

std::int64_t TranscriptState::wordCount() const {
  const std::int64_t words = transcriptWordCount(segments.get());
  if (isStreaming.get() && !overlayText.get().empty()) {
    // The larger count wins, so a short overlay never lowers it: 12 segment words with 9 in the
    // overlay give 12, with 15 they give 15.
    return std::max(words, static_cast<std::int64_t>(text::wordCount(overlayText.get())));
  }
  return words;
}

}  // namespace mirel::session
