#pragma once
// Speaker diarization as the recording controller, the post-processor,
// re-transcription and the voice views use it, and the download state it
// announces. Blocking members are called from pool tasks only.
//
//   service->prepareModels();                        // once; throws
//   auto [segments, embeddings] = service->diarize(samples);
//   auto named = service->assignSpeakers(transcript, segments);
//   auto names = service->matchVoiceProfiles(embeddings, profiles, 0.65f);
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/speaker_id.h"
#include "session/speaker_segment.h"
#include "session/transcript_segment.h"
#include "speakers/voice_profile.h"

namespace mirel::speakers {

// The running speaker-model download; the object of
// com.velkor.mirel.diarizationDownloadStateDidChange. Posted and observed
// as this one type (the event bus matches payloads by exact type).
struct DiarizationDownloadState {
  enum class Phase { started, progress, finished, failed };
  double progress = 0;
  std::string status;
  Phase phase = Phase::started;
  std::optional<std::string> errorDescription;
  bool isLocalLoad = false;
  friend bool operator==(const DiarizationDownloadState&, const DiarizationDownloadState&) = default;
};

// "started", "progress", "finished", "failed".
std::string phaseName(DiarizationDownloadState::Phase phase);

// what() is the user-facing description.
class DiarizationError : public std::runtime_error {
 public:
  enum class Kind { diarizationFailed, audioTooShort, embeddingExtractionFailed, modelsNotLoaded };

  static DiarizationError diarizationFailed(const std::string& message);
  static DiarizationError audioTooShort(double required, double actual);
  static DiarizationError embeddingExtractionFailed(const std::string& message);
  static DiarizationError modelsNotLoaded();

  Kind kind() const { return kind_; }
  double required() const { return required_; }
  double actual() const { return actual_; }

 private:
  DiarizationError(Kind kind, const std::string& description, double required = 0, double actual = 0)
      : std::runtime_error(description), kind_(kind), required_(required), actual_(actual) {}
  Kind kind_;
  double required_;
  double actual_;
};

// The offline pass: segments in the toolkit's order with ids from 0, and one
// embedding per speaker id for matching against voice profiles.
struct DiarizationResult {
  std::vector<session::SpeakerSegment> segments;
  std::map<common::SpeakerId, std::vector<float>> embeddings;
};

class SpeakerDiarizationService {
 public:
  struct State {
    enum class Kind { notReady, loading, ready, error };
    Kind kind = Kind::notReady;
    std::string message;  // for error
    friend bool operator==(const State&, const State&) = default;
  };

  virtual ~SpeakerDiarizationService() = default;
  // The members below with a body answer as a service without models:
  // notReady, and modelsNotLoaded from every extraction.
  virtual State state() const { return {}; }
  // Blocking; throws when the models cannot be prepared. A call while
  // another is loading returns when that one has ended.
  virtual void prepareModels() = 0;
  virtual void prepareRealtimeSession() = 0;
  // Blocking; the chunk's dominant speaker, stable for the recording.
  virtual std::optional<common::SpeakerId> diarizeRealtimeChunk(std::span<const float> chunk, double startTime) = 0;
  // Blocking; throws DiarizationError.
  virtual DiarizationResult diarize(std::span<const float> samples);
  // The voice of a sample of at least three seconds; throws DiarizationError.
  virtual std::vector<float> extractEmbedding(std::span<const float> samples);
  // One speaker's stretches joined; throws DiarizationError.
  virtual std::vector<float> extractSpeakerAudio(common::SpeakerId speakerId, std::span<const float> samples,
                                                 const std::vector<session::SpeakerSegment>& speakerSegments,
                                                 double sampleRate);

  // Pure: each transcript segment gets the speaker of the longest single
  // overlap (the first of equals); none when nothing overlaps.
  std::vector<session::TranscriptSegment> assignSpeakers(std::vector<session::TranscriptSegment> transcriptSegments,
                                                         const std::vector<session::SpeakerSegment>& speakerSegments) const;
  // Pure: cluster id to profile name, nearest (cluster, profile) pair first,
  // each cluster and profile used once, cosine distance at most `threshold`.
  std::map<common::SpeakerId, std::string> matchVoiceProfiles(
      const std::map<common::SpeakerId, std::vector<float>>& clusterEmbeddings,
      const std::vector<VoiceProfile>& profiles, float threshold) const;
};

// For builds without speaker detection: notReady; preparing the models and
// every extraction fail with "Speaker detection is not available in this
// build"; no chunk has a speaker.
std::shared_ptr<SpeakerDiarizationService> makeNoSpeakerDiarization();

}  // namespace mirel::speakers
