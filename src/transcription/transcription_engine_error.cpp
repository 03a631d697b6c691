/*
 * Builds the engine errors through named factories, since the constructor is private. Each factory
 * passes a kind, the bare message and a full sentence; the sentence goes to std::runtime_error and
 * comes back from what(), while message() gives the part without its prefix.
 */
#include "transcription/transcription_engine_error.h"

namespace mirel::transcription {

TranscriptionEngineError::TranscriptionEngineError(Kind kind, std::string message,
                                                   const std::string& description)
    : std::runtime_error(description), kind_(kind), message_(std::move(message)) {}

// With "no audio", what() reads "Transcription failed: no audio" and message() stays "no audio",
// so a caller can compose its own text.
TranscriptionEngineError TranscriptionEngineError::transcriptionFailed(const std::string& message) {
  return {Kind::transcriptionFailed, message, "Transcription failed: " + message};
}
TranscriptionEngineError TranscriptionEngineError::downloadFailed(const std::string& message) {
  return {Kind::downloadFailed, message, "Model download failed: " + message};
}
TranscriptionEngineError TranscriptionEngineError::tokenizerLoadFailed(const std::string& message) {
  return {Kind::tokenizerLoadFailed, message, "Failed to load tokenizer: " + message};
}
TranscriptionEngineError TranscriptionEngineError::loadFailed() {
  return {Kind::loadFailed, {}, "Failed to load the transcription model"};
}
TranscriptionEngineError TranscriptionEngineError::loadTimeout() {
  return {Kind::loadTimeout, {}, "Model loading timed out"};
}
TranscriptionEngineError TranscriptionEngineError::modelNotReady() {
  return {Kind::modelNotReady, {}, "Transcription model is not ready"};
}

}  // namespace mirel::transcription
