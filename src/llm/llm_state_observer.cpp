/*
 * Keeps the availability flag and callback under one mutex; report neither reads nor changes the
 * flag, so setAvailable is called separately.
 */
#include "llm/llm_state_observer.h"

namespace mirel::llm {

bool LLMStateObserver::isAvailable() const {
  std::lock_guard guard(lock_);
  return isAvailable_;
}

void LLMStateObserver::setAvailable(bool available) {
  std::lock_guard guard(lock_);
  isAvailable_ = available;
}

void LLMStateObserver::setStateCallback(Callback callback) {
  std::lock_guard guard(lock_);
  stateCallback_ = std::move(callback);
}

void LLMStateObserver::report(const LLMState& state) const {
  Callback callback;
  {
    std::lock_guard guard(lock_);
    // The copy stays callable if setStateCallback replaces the original meanwhile.
    callback = stateCallback_;
  }
  if (callback) callback(state);
}

}  // namespace mirel::llm
