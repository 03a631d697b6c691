#include "speakers/speaker_diarization_service.h"

#include <stdexcept>

namespace mirel::speakers {

namespace {

class NoSpeakers final : public SpeakerDiarizationService {
 public:
  // Failing here is what lets the caller tell the user; pretending the models
  // are ready would leave speaker detection silently doing nothing.
  void prepareModels() override { throw std::runtime_error("Speaker detection is not available in this build"); }
  void prepareRealtimeSession() override {}
  std::optional<common::SpeakerId> diarizeRealtimeChunk(std::span<const float>, double) override {
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<SpeakerDiarizationService> makeNoSpeakerDiarization() { return std::make_shared<NoSpeakers>(); }

}  // namespace mirel::speakers
