#pragma once
// The speaker diarization service over a diarization toolkit: prepares the
// models once (posting download states on the main queue), diarizes whole
// recordings, labels live chunks with ids stable for the recording and
// extracts voice embeddings and speaker audio for voice profiles.
//
//   ToolkitDiarizationService service({.toolkit = makeSherpaToolkit({}), .settings = &store,
//                                      .bus = &bus, .queue = &queue});
//   service.prepareModels();              // pool task; throws
//   service.prepareRealtimeSession();     // at the start of a recording
//   auto id = service.diarizeRealtimeChunk(chunk, 5.0);
//
// Every member may be called from any pool task: state is behind a mutex,
// the online diarizer serves one chunk or extraction at a time.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/event_bus.h"
#include "base/logging.h"
#include "base/main_queue.h"
#include "base/settings_store.h"
#include "speakers/diarization_toolkit.h"
#include "speakers/speaker_diarization_service.h"

namespace mirel::speakers {

class ToolkitDiarizationService final : public SpeakerDiarizationService {
 public:
  struct Dependencies {
    std::unique_ptr<DiarizationToolkit> toolkit;
    base::SettingsStore* settings = nullptr;
    base::EventBus* bus = nullptr;
    base::MainQueue* queue = nullptr;
    // The "[Diarization] " lines; empty: standard output.
    std::function<void(std::string_view)> print;
  };

  explicit ToolkitDiarizationService(Dependencies deps);

  State state() const override;
  void prepareModels() override;
  void prepareRealtimeSession() override;
  std::optional<common::SpeakerId> diarizeRealtimeChunk(std::span<const float> chunk, double startTime) override;
  DiarizationResult diarize(std::span<const float> samples) override;
  std::vector<float> extractEmbedding(std::span<const float> samples) override;
  std::vector<float> extractSpeakerAudio(common::SpeakerId speakerId, std::span<const float> samples,
                                         const std::vector<session::SpeakerSegment>& speakerSegments,
                                         double sampleRate) override;

  // From the settings at each call.
  OfflineConfig makeOfflineConfig() const;
  RealtimeConfig makeRealtimeConfig() const;

 private:
  void post(double progress, std::string status, DiarizationDownloadState::Phase phase,
            std::optional<std::string> error = std::nullopt);
  void print(const std::string& line) const;

  Dependencies deps_;
  base::Logger logger_{"SpeakerDiarization"};

  mutable std::mutex mutex_;
  std::condition_variable loadingEnded_;
  State state_;
  bool isLoading_ = false;
  std::shared_ptr<OfflineDiarizer> offlineManager_;
  std::shared_ptr<OnlineDiarizer> realtimeManager_;
  std::shared_ptr<const ModelPair> diarizerModels_;
  std::map<std::string, common::SpeakerId> realtimeSpeakerIdMapping_;
  common::SpeakerId realtimeNextNormalizedId_ = 0;

  // One toolkit call at a time on the online diarizer (chunks, extraction),
  // and on the offline one.
  std::mutex realtimeMutex_;
  std::mutex offlineMutex_;
};

}  // namespace mirel::speakers
