#pragma once
// Re-transcription's view of speaker diarization: the service's offline pass,
// assignment and matching, and the voice profiles of the store.
#include <memory>

#include "speakers/speaker_diarization_service.h"
#include "speakers/voice_profile_store.h"
#include "transcription/retranscription_services.h"

namespace mirel::speakers {

class SpeakerDiarizerAdapter final : public transcription::SpeakerDiarizer {
 public:
  // The store is read on the main thread only (voiceProfiles); it must
  // outlive the adapter.
  SpeakerDiarizerAdapter(std::shared_ptr<SpeakerDiarizationService> service, const VoiceProfileStore& store);

  Result diarize(std::span<const float> samples) override;
  std::vector<session::TranscriptSegment> assignSpeakers(std::vector<session::TranscriptSegment> segments,
                                                         const std::vector<session::SpeakerSegment>& speakers) override;
  std::map<common::SpeakerId, std::string> matchVoiceProfiles(
      const std::map<common::SpeakerId, std::vector<float>>& embeddings,
      const std::vector<transcription::KnownVoice>& profiles, double threshold) override;
  std::vector<transcription::KnownVoice> voiceProfiles() override;

 private:
  std::shared_ptr<SpeakerDiarizationService> service_;
  const VoiceProfileStore& store_;
};

}  // namespace mirel::speakers
