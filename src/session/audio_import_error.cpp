/*
 * Builds the error for each way an audio import can fail, pairing a kind with a user-facing text
 * and a payload the caller can read back.
 */
#include "session/audio_import_error.h"

namespace mirel::session {

AudioImportError AudioImportError::loadFailed(std::string fileName) {
  // The text is composed before fileName is moved into the payload; the other way round the
  // message could quote a moved-from name.
  std::string description =
      "Failed to load audio file \"" + fileName + "\". The file may be corrupted or in an unsupported format.";
  return AudioImportError(Kind::loadFailed, std::move(fileName), description);
}

AudioImportError AudioImportError::emptyAudio(std::string fileName) {
  std::string description = "The audio file \"" + fileName + "\" appears to be empty.";
  return AudioImportError(Kind::emptyAudio, std::move(fileName), description);
}

AudioImportError AudioImportError::conversionFailed(std::string description) {
  std::string text = "Failed to convert audio to M4A: " + description;
  return AudioImportError(Kind::conversionFailed, std::move(description), text);
}

AudioImportError AudioImportError::storageFailed() {
  return AudioImportError(Kind::storageFailed, {}, "Could not access the sessions storage directory.");
}

}  // namespace mirel::session
