#pragma once
// Failures of the Voxtral and EmbeddingGemma engines; what() is the
// user-facing description that callers log and show.
#include <stdexcept>
#include <string>

namespace mirel::transcription {

class TranscriptionEngineError : public std::runtime_error {
 public:
  enum class Kind {
    transcriptionFailed,
    downloadFailed,
    tokenizerLoadFailed,
    loadFailed,
    loadTimeout,
    modelNotReady,
  };

  static TranscriptionEngineError transcriptionFailed(const std::string& message);
  static TranscriptionEngineError downloadFailed(const std::string& message);
  static TranscriptionEngineError tokenizerLoadFailed(const std::string& message);
  static TranscriptionEngineError loadFailed();
  static TranscriptionEngineError loadTimeout();
  static TranscriptionEngineError modelNotReady();

  Kind kind() const { return kind_; }
  // The payload of the three cases that carry one; empty otherwise.
  const std::string& message() const { return message_; }

 private:
  TranscriptionEngineError(Kind kind, std::string message, const std::string& description);

  Kind kind_;
  std::string message_;
};

}  // namespace mirel::transcription
