#pragma once
// The engine of the model "embedding-gemma": English-only recognition on the
// EmbeddingGemma pipeline, without live streaming. Buffers of any length are
// cut into 20 s windows every 18 s; the frames of each window are stitched
// into one word sequence with word timings (each later window from 1 s after
// its start, where the earlier stopped at 19 s), punctuated and cased once,
// and grouped into segments of at most 12 words, 6 s, and no pause over 0.8 s.
//
//   auto engine = std::make_shared<EmbeddingGemmaService>();
//   engine->ensureModelLoaded(stop);                          // pool task
//   auto segments = engine->transcribeSegments(samples);      // re-transcription
//   std::string text = engine->transcribe(samples);           // segments joined
//
// It needs a Core ML runtime; without one a load fails at once, announcing
// nothing. Operations run one at a time; a load gives its turn up while it
// waits for the shared download, so an unload can run then (the load then
// ends with base::TaskCancelled, announcing nothing) and a second load waits
// for the first (the engines' LoadWait) instead of loading twice.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/logging.h"
#include "platform/coreml/coreml_runtime.h"
#include "session/transcript_segment.h"
#include "transcription/embedding_gemma/embedding_gemma_pipeline.h"
#include "transcription/retranscription_services.h"
#include "transcription/transcription_engine.h"

namespace mirel::transcription {

struct EmbeddingGemmaWord {
  int id = 0;
  double start = 0;  // seconds from the start of the buffer
  double end = 0;

  friend bool operator==(const EmbeddingGemmaWord&, const EmbeddingGemmaWord&) = default;
};

class EmbeddingGemmaService : public TranscriptionEngine, public SegmentTranscriber {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kWindowSamples = 320000;
  static constexpr std::size_t kStepSamples = 288000;
  static constexpr std::size_t kFrameSamples = 640;
  static constexpr int kSkippedFrames = 25;
  static constexpr int kUsedFrames = 475;
  static constexpr std::size_t kMaxWordsPerSegment = 12;
  static constexpr double kMaxSegmentSeconds = 6.0;
  static constexpr double kMaxPauseSeconds = 0.8;

  // Null or empty members: the system's Core ML runtime, the shared
  // download (no progress) and loadPipeline; LoadWait's real clock.
  struct Dependencies {
    std::shared_ptr<platform::coreml::CoreMLRuntime> runtime;
    std::function<std::filesystem::path(std::stop_token)> ensureModels;
    std::function<std::unique_ptr<EmbeddingGemmaPipeline>(const std::filesystem::path&,
                                                          platform::coreml::CoreMLRuntime&)>
        loadPipeline;
    std::function<Clock::time_point()> now;
    std::function<void(Clock::duration, std::stop_token)> sleep;
  };

  EmbeddingGemmaService();
  explicit EmbeddingGemmaService(Dependencies dependencies);
  ~EmbeddingGemmaService() override;

  // ---- the contract ----
  void ensureModelLoaded(std::stop_token stop = {}) override;
  void unloadModel() override;
  std::string transcribe(std::span<const float> samples) override;
  void setLanguage(const std::string& code) override;
  void setPartialResultCallback(PartialResultCallback callback) override;

  // ---- beyond it ----
  std::vector<session::TranscriptSegment> transcribeSegments(std::span<const float> samples) override;
  std::vector<session::TranscriptSegment> transcribeSegments(std::span<const float> samples, std::stop_token stop);
  std::string transcribe(std::span<const float> samples, std::stop_token stop);

  // ---- the steps, for tests and benches ----
  // Windows over `sampleCount` samples; `recognize(start, count)` gives the
  // tokens of samples [start, start + count).
  using WindowRecognizer = std::function<std::vector<int>(std::size_t start, std::size_t count)>;
  static std::vector<EmbeddingGemmaWord> stitchWords(std::size_t sampleCount, std::optional<int> repeatID,
                                                     const WindowRecognizer& recognize, std::stop_token stop = {});
  // `display` holds one text per word.
  static std::vector<session::TranscriptSegment> groupWords(const std::vector<EmbeddingGemmaWord>& words,
                                                            const std::vector<std::string>& display);

 private:
  using Turn = EngineTurns::Turn;

  void ensureLoaded(Turn& turn, const std::stop_token& stop);
  std::vector<session::TranscriptSegment> segmentsOnTurn(Turn& turn, std::span<const float> samples,
                                                         const std::stop_token& stop);

  Dependencies deps_;
  base::Logger log_{"EmbeddingGemmaService"};

  // Touched only while holding a turn.
  std::unique_ptr<EmbeddingGemmaPipeline> pipeline_;
  std::string language_ = "auto";
  std::uint64_t generation_ = 0;
  bool isLoading_ = false;
  PartialResultCallback callback_;
};

}  // namespace mirel::transcription
