/*
 * Supplies the parts of speaker diarization that need no model: error texts, default answers, and
 * a service for builds that cannot detect speakers. Assigning speakers and matching voices are not
 * virtual; they prepare their input here and leave the arithmetic to assignSpeakerSegments and
 * matchClusters, so their rules are the same whichever service is in use.
 */
#include "speakers/speaker_diarization_service.h"

#include <cstdio>

#include "base/console.h"
#include "base/logging.h"
#include "speakers/speaker_matching.h"

namespace mirel::speakers {

namespace {

// fmt must take exactly one double. snprintf cuts the text at 63 characters, so a huge value is
// shortened and cannot overrun the buffer.
std::string format(const char* fmt, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, fmt, value);
  return buffer;
}

const base::Logger& logger() {
  static const base::Logger log("SpeakerDiarization");
  return log;
}

const char* const kNotAvailable = "Speaker detection is not available in this build";

// The live path stays quiet and gives no speaker for a chunk, so recording can go on, while the
// offline path throws, so a missing result is not mistaken for audio without speakers.
class NoSpeakers final : public SpeakerDiarizationService {
 public:
  State state() const override { return {}; }
  // Failing here is what lets the caller tell the user; pretending the models
  // are ready would leave speaker detection silently doing nothing.
  void prepareModels() override { throw std::runtime_error(kNotAvailable); }
  void prepareRealtimeSession() override {}
  std::optional<common::SpeakerId> diarizeRealtimeChunk(std::span<const float>, double) override {
    return std::nullopt;
  }
  DiarizationResult diarize(std::span<const float>) override { throw std::runtime_error(kNotAvailable); }
  std::vector<float> extractEmbedding(std::span<const float>) override {
    throw DiarizationError::embeddingExtractionFailed(kNotAvailable);
  }
  std::vector<float> extractSpeakerAudio(common::SpeakerId, std::span<const float>,
                                         const std::vector<session::SpeakerSegment>&, double) override {
    throw DiarizationError::embeddingExtractionFailed(kNotAvailable);
  }
};

}  // namespace

std::string phaseName(DiarizationDownloadState::Phase phase) {
  switch (phase) {
    case DiarizationDownloadState::Phase::started: return "started";
    case DiarizationDownloadState::Phase::progress: return "progress";
    case DiarizationDownloadState::Phase::finished: return "finished";
    case DiarizationDownloadState::Phase::failed: return "failed";
  }
  return "failed";
}

DiarizationError DiarizationError::diarizationFailed(const std::string& message) {
  return {Kind::diarizationFailed, "Speaker diarization failed: " + message};
}

// The text is rounded, but required() and actual() keep the full values: 3 and 1.24 read as "need
// at least 3 seconds, got 1.2 seconds".
DiarizationError DiarizationError::audioTooShort(double required, double actual) {
  return {Kind::audioTooShort,
          "Audio too short: need at least " + format("%.0f", required) + " seconds, got " + format("%.1f", actual) +
              " seconds",
          required, actual};
}

DiarizationError DiarizationError::embeddingExtractionFailed(const std::string& message) {
  return {Kind::embeddingExtractionFailed, "Failed to extract speaker embedding: " + message};
}

DiarizationError DiarizationError::modelsNotLoaded() {
  return {Kind::modelsNotLoaded, "Speaker diarization models are not loaded"};
}

// This default and the two below throw whatever state() reports, so a subclass that loads models
// has to override them as well as prepareModels().
DiarizationResult SpeakerDiarizationService::diarize(std::span<const float>) {
  throw DiarizationError::modelsNotLoaded();
}

std::vector<float> SpeakerDiarizationService::extractEmbedding(std::span<const float>) {
  throw DiarizationError::modelsNotLoaded();
}

std::vector<float> SpeakerDiarizationService::extractSpeakerAudio(common::SpeakerId, std::span<const float>,
                                                                  const std::vector<session::SpeakerSegment>&,
                                                                  double) {
  throw DiarizationError::modelsNotLoaded();
}

std::vector<session::TranscriptSegment> SpeakerDiarizationService::assignSpeakers(
    std::vector<session::TranscriptSegment> transcriptSegments,
    const std::vector<session::SpeakerSegment>& speakerSegments) const {
  // Returns the transcript as it came, so speaker ids already in it survive; assignSpeakerSegments
  // would clear them when given no speakers.
  if (speakerSegments.empty()) {
    base::consoleLine("[Diarization] WARNING: No speaker segments to assign");
    logger().error("No speaker segments to assign");
    return transcriptSegments;
  }
  base::consoleLine("[Diarization] Assigning speakers: " + std::to_string(speakerSegments.size()) +
                    " speaker segments to " + std::to_string(transcriptSegments.size()) + " transcript segments");
  logger().info("Assigning speakers: %ld speaker segments to %ld transcript segments", speakerSegments.size(),
                transcriptSegments.size());
  // The move comes last because the log lines above still read the transcript's size.
  return assignSpeakerSegments(std::move(transcriptSegments), speakerSegments);
}

std::map<common::SpeakerId, std::string> SpeakerDiarizationService::matchVoiceProfiles(
    const std::map<common::SpeakerId, std::vector<float>>& clusterEmbeddings, const std::vector<VoiceProfile>& profiles,
    float threshold) const {
  std::vector<NamedEmbedding> voices;
  voices.reserve(profiles.size());
  // The entries point into profiles, so the loop variable has to be a reference: a copy would
  // leave them dangling before matchClusters runs.
  for (const auto& p : profiles) voices.push_back({&p.name, &p.embedding});
  return matchClusters(clusterEmbeddings, voices, threshold);
}

std::shared_ptr<SpeakerDiarizationService> makeNoSpeakerDiarization() { return std::make_shared<NoSpeakers>(); }

}  // namespace mirel::speakers
