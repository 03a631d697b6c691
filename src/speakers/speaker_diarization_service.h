#pragma once
// Speaker diarization as the recording controller and the views use it,
// and the download state it announces. Blocking members are called from
// pool tasks only.
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/speaker_id.h"

namespace mirel::speakers {

// The running speaker-model download; the object of
// com.velkor.mirel.diarizationDownloadStateDidChange. Posted and observed
// as this one type (the event bus matches payloads by exact type).
struct DiarizationDownloadState {
  enum class Phase { started, progress, finished, failed };
  double progress = 0;
  std::string status;
  Phase phase = Phase::started;
  friend bool operator==(const DiarizationDownloadState&, const DiarizationDownloadState&) = default;
};

class SpeakerDiarizationService {
 public:
  virtual ~SpeakerDiarizationService() = default;
  // Blocking; throws when the models cannot be prepared.
  virtual void prepareModels() = 0;
  virtual void prepareRealtimeSession() = 0;
  // Blocking; the chunk's dominant speaker, stable for the recording.
  virtual std::optional<common::SpeakerId> diarizeRealtimeChunk(std::span<const float> chunk, double startTime) = 0;
};

// For builds without speaker detection: preparing the models fails with
// "Speaker detection is not available in this build"; no chunk has a speaker.
std::shared_ptr<SpeakerDiarizationService> makeNoSpeakerDiarization();

}  // namespace mirel::speakers
