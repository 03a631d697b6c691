#pragma once
#include <stdexcept>
#include <string>

#include "common/speaker_id.h"

namespace mirel::audio {

// Why a voice profile could not be made from a stored session; what() is the
// user-facing description. speakerId is 0-based and shown 1-based.
class VoiceProfileCreationError : public std::runtime_error {
 public:
  enum class Kind { insufficientAudio, audioLoadFailed, noSpeakerSegments };

  static VoiceProfileCreationError insufficientAudio(common::SpeakerId speakerId, double duration);
  static VoiceProfileCreationError audioLoadFailed();
  static VoiceProfileCreationError noSpeakerSegments();

  Kind kind() const { return kind_; }

 private:
  VoiceProfileCreationError(Kind kind, const std::string& description)
      : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

}  // namespace mirel::audio
