#pragma once
// One timed piece of transcript text.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/uuid.h"
#include "common/speaker_id.h"

namespace mirel::session {

using Date = std::chrono::system_clock::time_point;

struct TranscriptSegment {
  base::Uuid id;
  Date timestamp;          // wall-clock time the segment was made
  double startTime = 0;    // seconds from the start of the recording
  double endTime = 0;
  std::string text;        // as given, never trimmed
  std::optional<float> confidence;
  std::optional<common::SpeakerId> speakerId;  // counted from 0; absent when unknown

  // All seven fields, numbers compared numerically (so a NaN never equals).
  friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

}  // namespace mirel::session
