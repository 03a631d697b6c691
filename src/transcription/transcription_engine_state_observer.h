#pragma once
// An engine's readiness flag and state callback, readable from any thread
// while the engine is busy. The lock is held only to copy or store; the
// callback runs outside it, so a callback may read isReady() or install
// another callback. Engines write the flag before announcing the matching
// state, so a callback reading isReady() sees the new value.
#include <functional>
#include <mutex>

#include "transcription/transcription_engine_state.h"

namespace mirel::transcription {

class TranscriptionEngineStateObserver final {
 public:
  using StateCallback = std::function<void(const TranscriptionEngineState&)>;

  bool isReady() const;
  void setReady(bool ready);
  void setStateCallback(StateCallback callback);
  void notify(const TranscriptionEngineState& state) const;

 private:
  mutable std::mutex lock_;
  bool isReady_ = false;
  StateCallback stateCallback_;
};

}  // namespace mirel::transcription
