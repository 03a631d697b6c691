/*
 * Pairs each failure kind with its fixed message; equality looks at the kind alone, so a caught
 * error can be compared with a freshly made one.
 */
#include "transcription/whisper_error.h"

namespace mirel::transcription {

WhisperError WhisperError::loadFailed() { return {Kind::loadFailed, "Failed to load the transcription model"}; }
WhisperError WhisperError::loadTimeout() { return {Kind::loadTimeout, "Model loading timed out"}; }
WhisperError WhisperError::transcriptionFailed() { return {Kind::transcriptionFailed, "Transcription failed"}; }
WhisperError WhisperError::modelNotReady() { return {Kind::modelNotReady, "Transcription model is not ready"}; }

}  // namespace mirel::transcription
