/*
 * Guards the readiness flag and the callback with one mutex, so that reads, writes and
 * announcements may come from different threads.
 */
#include "transcription/transcription_engine_state_observer.h"

#include <utility>

namespace mirel::transcription {

bool TranscriptionEngineStateObserver::isReady() const {
  std::lock_guard guard(lock_);
  return isReady_;
}

void TranscriptionEngineStateObserver::setReady(bool ready) {
  std::lock_guard guard(lock_);
  isReady_ = ready;
}

void TranscriptionEngineStateObserver::setStateCallback(StateCallback callback) {
  StateCallback previous;
  {
    std::lock_guard guard(lock_);
    previous = std::exchange(stateCallback_, std::move(callback));
  }
  // `previous` is released here, outside the lock: its captures may do anything.
}

// The copy keeps the callable alive during the call, even if another thread replaces the callback
// meanwhile; that call may still reach the old one.
void TranscriptionEngineStateObserver::notify(const TranscriptionEngineState& state) const {
  StateCallback callback;
  {
    std::lock_guard guard(lock_);
    callback = stateCallback_;
  }
  if (callback) callback(state);
}

}  // namespace mirel::transcription
