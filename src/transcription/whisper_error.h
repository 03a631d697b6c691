#pragma once
// Failures of the Whisper adapter itself; what() is the user-facing text.
// The engine's own errors, the catalogue's and cancellations pass through
// the adapter unchanged.
#include <stdexcept>

namespace mirel::transcription {

class WhisperError : public std::runtime_error {
 public:
  enum class Kind { loadFailed, loadTimeout, transcriptionFailed, modelNotReady };

  static WhisperError loadFailed();
  static WhisperError loadTimeout();
  static WhisperError transcriptionFailed();
  static WhisperError modelNotReady();

  Kind kind() const { return kind_; }
  friend bool operator==(const WhisperError& a, const WhisperError& b) { return a.kind_ == b.kind_; }

 private:
  WhisperError(Kind kind, const char* description) : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

}  // namespace mirel::transcription
