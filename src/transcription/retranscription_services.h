#pragma once
// What re-transcription asks of the services around it: speaker diarization
// with the saved voice profiles, the language-model service, the session
// post-processor and engines that return timed segments. The application
// adapts the real services to these; tests script them.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "common/constants.h"
#include "common/speaker_id.h"
#include "session/speaker_segment.h"
#include "session/transcript_segment.h"

namespace mirel::transcription {

// A saved speaker as matching sees it: the profile's name and embedding.
struct KnownVoice {
  std::string name;
  std::vector<float> embedding;
};

// The diarization service and the voice-profile store. diarize, assignSpeakers
// and matchVoiceProfiles are called from pool tasks; voiceProfiles on the
// main thread.
class SpeakerDiarizer {
 public:
  struct Result {
    std::vector<session::SpeakerSegment> segments;
    std::map<common::SpeakerId, std::vector<float>> embeddings;  // by speaker id
  };

  virtual ~SpeakerDiarizer() = default;
  // May throw.
  virtual Result diarize(std::span<const float> samples) = 0;
  // The segments in order, each with the speaker overlapping it longest.
  virtual std::vector<session::TranscriptSegment> assignSpeakers(
      std::vector<session::TranscriptSegment> segments, const std::vector<session::SpeakerSegment>& speakers) = 0;
  // Speaker id to profile name, for speakers within `threshold` (cosine distance).
  virtual std::map<common::SpeakerId, std::string> matchVoiceProfiles(
      const std::map<common::SpeakerId, std::vector<float>>& embeddings, const std::vector<KnownVoice>& profiles,
      double threshold) = 0;
  virtual std::vector<KnownVoice> voiceProfiles() = 0;
};

// The language-model service; both calls run on pool tasks.
class MetadataGenerator {
 public:
  struct Answers {
    std::string title;
    std::string summary;
    std::set<std::string> tags;
    std::map<std::string, std::string> sentiments;  // speaker label to sentiment label
  };

  virtual ~MetadataGenerator() = default;
  // Never throws.
  virtual bool checkAvailability() = 0;
  // Why the last failed check failed, in the user's words.
  virtual std::string unavailableReason() { return "The language model is not available."; }
  // One request for all four answers; throws when it fails.
  virtual Answers generateAll(const std::string& transcript, common::Constants::SummaryDetailLevel detail,
                              const std::optional<std::string>& refinement) = 0;
};

// An engine that transcribes a whole recording into timed segments at once
// (the EmbeddingGemma engine); found on the job's engine by dynamic_cast.
class SegmentTranscriber {
 public:
  virtual ~SegmentTranscriber() = default;
  virtual std::vector<session::TranscriptSegment> transcribeSegments(std::span<const float> samples) = 0;
};

}  // namespace mirel::transcription
