#pragma once
// The Whisper engine's one error type. Its text says what was wrong and, for
// model folders, names the file: "config.json: n_text_state (384) is not
// divisible by n_text_head (5)".
#include <stdexcept>
#include <string>

namespace mirel::whisper {

class EngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A transcription given up because its stop token was triggered.
class TranscriptionCancelled : public EngineError {
 public:
  TranscriptionCancelled() : EngineError("Transcription cancelled") {}
};

}  // namespace mirel::whisper
