/*
 * Passes the offline pass and speaker assignment on to the diarization service, but matches voices
 * itself through matchClusters, because its profiles are KnownVoice values and not the
 * VoiceProfile the service takes.
 */
#include "speakers/speaker_diarizer_adapter.h"

#include "speakers/speaker_matching.h"

namespace mirel::speakers {

SpeakerDiarizerAdapter::SpeakerDiarizerAdapter(std::shared_ptr<SpeakerDiarizationService> service,
                                               const VoiceProfileStore& store)
    : service_(std::move(service)), store_(store) {}

transcription::SpeakerDiarizer::Result SpeakerDiarizerAdapter::diarize(std::span<const float> samples) {
  auto result = service_->diarize(samples);
  return {std::move(result.segments), std::move(result.embeddings)};
}

std::vector<session::TranscriptSegment> SpeakerDiarizerAdapter::assignSpeakers(
    std::vector<session::TranscriptSegment> segments, const std::vector<session::SpeakerSegment>& speakers) {
  return service_->assignSpeakers(std::move(segments), speakers);
}

std::map<common::SpeakerId, std::string> SpeakerDiarizerAdapter::matchVoiceProfiles(
    const std::map<common::SpeakerId, std::vector<float>>& embeddings,
    const std::vector<transcription::KnownVoice>& profiles, double threshold) {
  // Holds pointers into profiles, valid for this call only, so no embedding is copied for the
  // comparison.
  std::vector<NamedEmbedding> voices;
  voices.reserve(profiles.size());
  for (const auto& p : profiles) voices.push_back({&p.name, &p.embedding});
  return matchClusters(embeddings, voices, static_cast<float>(threshold));
}

std::vector<transcription::KnownVoice> SpeakerDiarizerAdapter::voiceProfiles() {
  std::vector<transcription::KnownVoice> voices;
  // Keeps the store's order, which settles equal distances when this list is later given to
  // matchVoiceProfiles.
  for (const auto& p : store_.profiles()) voices.push_back({p.name, p.embedding});
  return voices;
}

}  // namespace mirel::speakers
