#pragma once
// Publishes the language-model service's availability and activity to one
// optional callback. Safe from any thread; the callback is called without
// the lock held, so it may use the observer itself.
#include <functional>
#include <mutex>
#include <string>

namespace mirel::llm {

struct LLMState {
  enum class Kind { error, unknown, available, unavailable, generating };
  Kind kind = Kind::unknown;
  std::string message;  // error only: the failure's description

  friend bool operator==(const LLMState&, const LLMState&) = default;
};

class LLMStateObserver {
 public:
  using Callback = std::function<void(const LLMState&)>;

  bool isAvailable() const;
  void setAvailable(bool available);
  // Replaces the callback; an empty one removes it.
  void setStateCallback(Callback callback);
  // Calls the callback, if any, on the calling thread.
  void report(const LLMState& state) const;

 private:
  mutable std::mutex lock_;
  bool isAvailable_ = false;
  Callback stateCallback_;
};

}  // namespace mirel::llm
