/*
 * Builds the M4A writer's setup errors through two factories, each pairing a kind with the message
 * that what() returns.
 */
#include "audio/audio_utils_error.h"

namespace mirel::audio {

AudioUtilsError AudioUtilsError::formatCreationFailed(const std::string& detail) {
  return AudioUtilsError(Kind::formatCreationFailed, "Failed to create audio format: " + detail);
}

AudioUtilsError AudioUtilsError::bufferCreationFailed() {
  return AudioUtilsError(Kind::bufferCreationFailed, "Failed to create audio buffer");
}

}  // namespace mirel::audio
