#pragma once
// The one contract every speech engine fulfils, so the recording controller,
// dictation, the post-processor and re-transcription hold "an engine" without
// knowing its family.
//
//   engine->setStateCallback(onState);              // any thread, at once
//   engine->ensureModelLoaded(stop);                // from a TaskPool task
//   engine->setLanguage(settings.selectedLanguage);
//   std::string text = engine->transcribe(samples); // 16 kHz mono float
//
// Operations other than isReady() and setStateCallback() block the calling
// pool task until the engine has served every request that arrived before
// (an engine takes a turn from turns() for each); never call them from the
// main thread. isReady() and setStateCallback() take only the observer's lock.
// Engines that do not stream inherit the streaming defaults below.
#include <functional>
#include <span>
#include <stop_token>
#include <string>

#include "transcription/engine_turns.h"
#include "transcription/transcription_engine_state_observer.h"

namespace mirel::transcription {

class TranscriptionEngine {
 public:
  using PartialResultCallback = std::function<void(const std::string&)>;

  virtual ~TranscriptionEngine() = default;

  TranscriptionEngineStateObserver& stateObserver() { return observer_; }
  bool isReady() const { return observer_.isReady(); }
  void setStateCallback(TranscriptionEngineStateObserver::StateCallback callback) {
    observer_.setStateCallback(std::move(callback));
  }

  // Loads the model unless it is loaded; on return the engine is ready.
  virtual void ensureModelLoaded(std::stop_token stop = {}) = 0;
  // Drops the model; readiness false; announces notReady. Never fails.
  virtual void unloadModel() = 0;
  virtual std::string transcribe(std::span<const float> samples) = 0;
  // "auto" detects the language.
  virtual void setLanguage(const std::string& code) = 0;
  virtual void setPartialResultCallback(PartialResultCallback callback) = 0;

  virtual bool supportsStreaming() const { return false; }
  virtual void startStreamingSession() {}
  virtual void feedAudio(std::span<const float> samples) {}
  virtual std::string endStreamingSession() { return {}; }
  virtual bool isStreaming() const { return false; }

 protected:
  // Announcing a state: the flag first, then the callback.
  void becomeReady() {
    observer_.setReady(true);
    observer_.notify(TranscriptionEngineState::ready());
  }
  void becomeNotReady() {
    observer_.setReady(false);
    observer_.notify(TranscriptionEngineState::notReady());
  }
  void announceLoading() { observer_.notify(TranscriptionEngineState::loading()); }
  void announceLoadFailure(std::string message) {
    observer_.setReady(false);
    observer_.notify(TranscriptionEngineState::error(std::move(message)));
  }

  EngineTurns& turns() { return turns_; }

 private:
  TranscriptionEngineStateObserver observer_;
  EngineTurns turns_;
};

}  // namespace mirel::transcription
