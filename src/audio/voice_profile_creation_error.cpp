/*
 * Builds the exceptions for a voice profile that cannot be made, each factory pairing its kind
 * with a finished message.
 */
#include "audio/voice_profile_creation_error.h"

#include <cstdio>

namespace mirel::audio {

VoiceProfileCreationError VoiceProfileCreationError::insufficientAudio(common::SpeakerId speakerId, double duration) {
  // Speaker id 0 with 1.5 seconds reads "Speaker 1 has only 1.5s of audio"; snprintf cuts an
  // overlong number short instead of overrunning the array.
  char seconds[64];
  std::snprintf(seconds, sizeof(seconds), "%.1f", duration);
  return VoiceProfileCreationError(Kind::insufficientAudio, "Speaker " + std::to_string(speakerId + 1) + " has only " +
                                                                seconds + "s of audio (need at least 3s)");
}

VoiceProfileCreationError VoiceProfileCreationError::audioLoadFailed() {
  return VoiceProfileCreationError(Kind::audioLoadFailed, "Failed to load session audio file");
}

VoiceProfileCreationError VoiceProfileCreationError::noSpeakerSegments() {
  return VoiceProfileCreationError(Kind::noSpeakerSegments, "No speaker diarization data available for this session");
}

}  // namespace mirel::audio
