#pragma once
// The diarization toolkit as the service sees it: an offline diarizer for
// whole recordings, an online one for live chunks that keeps its speakers
// between calls, and the models they share. The real one runs sherpa-onnx
// (makeSherpaToolkit); tests script labels and ties through this interface.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace mirel::speakers {

struct ToolkitSegment {
  std::string label;
  float start = 0;  // seconds
  float end = 0;
};

struct ToolkitResult {
  std::vector<ToolkitSegment> segments;
  // Speaker label to embedding, in the order the toolkit gives them.
  std::vector<std::pair<std::string, std::vector<float>>> embeddings;
};

struct OfflineConfig {
  float clusteringThreshold = 0.6f;  // cosine distance
  float minDurationOn = 1.0f;        // shorter segments are dropped (s)
  float minDurationOff = 0.5f;       // shorter gaps are closed (s)
  std::optional<int> minSpeakers;
  std::optional<int> maxSpeakers;
  std::optional<int> numSpeakers;  // exact count; none: the threshold decides
};

struct RealtimeConfig {
  float clusteringThreshold = 0.7f;         // cosine distance to a known speaker
  float minSpeechDuration = 1.0f;           // a piece's speaker with less speech is ignored (s)
  float minEmbeddingUpdateDuration = 2.0f;  // this much speech updates a known speaker (s)
  float minSilenceGap = 0.5f;               // shorter gaps are closed (s)
  int numClusters = -1;                     // no fixed number
  float minActiveFrames = 10.0f;
  bool debug = false;
  float chunkDuration = 10.0f;  // pieces the samples are cut into (s)
  float chunkOverlap = 0.0f;
};

class OfflineDiarizer {
 public:
  virtual ~OfflineDiarizer() = default;
  // Throws on failure.
  virtual ToolkitResult process(std::span<const float> samples) = 0;
};

class OnlineDiarizer {
 public:
  virtual ~OnlineDiarizer() = default;
  // Labels of one voice stay equal across calls on the same diarizer; times
  // are shifted by `timeOffset`. Throws on failure.
  virtual ToolkitResult diarize(std::span<const float> samples, int sampleRate, double timeOffset) = 0;
  // A known speaker's current embedding.
  virtual std::optional<std::vector<float>> speakerEmbedding(const std::string& label) const = 0;
};

// The loaded segmentation and embedding models an online diarizer needs.
class ModelPair {
 public:
  virtual ~ModelPair() = default;
};

class DiarizationToolkit {
 public:
  virtual ~DiarizationToolkit() = default;
  // Where the models live; none when there is no data folder.
  virtual std::optional<std::filesystem::path> modelFolder() const = 0;
  // Every model file is in the folder (whether intact is checked on loading).
  virtual bool modelsPresent() const = 0;
  // Downloads what is missing and loads; throws on failure.
  virtual std::unique_ptr<OfflineDiarizer> prepareOffline(const OfflineConfig& config) = 0;
  virtual std::shared_ptr<const ModelPair> loadModelPair() = 0;
  // Throws when the pair cannot make a diarizer.
  virtual std::unique_ptr<OnlineDiarizer> makeOnline(const RealtimeConfig& config,
                                                     const std::shared_ptr<const ModelPair>& models) = 0;
};

}  // namespace mirel::speakers
