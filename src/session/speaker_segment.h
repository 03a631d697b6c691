#pragma once
// One speaker turn found by diarization. Deliberately without equality: turns
// are compared field by field where that matters.
#include <cstdint>

#include "common/speaker_id.h"

namespace mirel::session {

struct SpeakerSegment {
  common::SpeakerId speakerId = 0;  // counted from 0
  double startTime = 0;             // seconds from the start of the recording
  double endTime = 0;
};

}  // namespace mirel::session
