#pragma once
// The Voxtral engine behind the engine contract: it fetches (or finds) the
// model once, transcribes whole buffers, follows live audio in a streaming
// session and picks tokens by the sampling rules of voxtral_sampling.h.
//
//   auto engine = std::make_shared<VoxtralService>();
//   engine->ensureModelLoaded(stop);                // from a pool task
//   engine->setLanguage("en");
//   std::string text = engine->transcribe(samples); // 16 kHz mono
//
//   engine->startStreamingSession();
//   engine->feedAudio(block);                       // text through the partial-result callback
//   std::string live = engine->endStreamingSession();
//
// Operations are served one at a time in arrival order (turns()); a load
// gives its turn up while it downloads and while it waits for another load,
// so unloadModel, setLanguage and the setters run meanwhile. All array work
// runs on the engine's own worker thread. Logs: "VoxtralService" under
// "com.mirel.app"; progress lines "[VoxtralService] " on standard output.
#include <atomic>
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
#include "base/settings_store.h"
#include "hub/hub_client.h"
#include "transcription/transcription_engine.h"
#include "voxtral/voxtral_config.h"
#include "voxtral/voxtral_realtime_model.h"
#include "voxtral/voxtral_sampling.h"
#include "voxtral/voxtral_tokenizer.h"
#include "voxtral/voxtral_weights.h"
#include "voxtral/voxtral_worker.h"

namespace mirel::voxtral {

class VoxtralService : public transcription::TranscriptionEngine {
 public:
  using Clock = std::chrono::steady_clock;
  // Finds or fetches a repository's folder; throws as downloadVoxtralModel.
  using Download = std::function<std::filesystem::path(const std::string& repoId, hub::ProgressCallback progress,
                                                       std::stop_token stop)>;
  // The language-model pass (VoxtralRealtimeModel::languageModel); tests
  // script the logits here. Runs on the worker.
  using LanguageModelPass = std::function<mx::array(const VoxtralRealtimeModel& model, const mx::array& tokens,
                                                    const mx::array& audio, const mx::array& tCond,
                                                    VoxtralCaches* caches)>;

  // Empty members: the real ones.
  struct Dependencies {
    base::SettingsStore* settings = nullptr;
    Download download;
    // Builds the model from the folder (loadVoxtralModel); runs on the worker.
    std::function<LoadedVoxtral(const std::filesystem::path& folder)> loadModel;
    LanguageModelPass languageModel;
    // The wait for a load in flight (see LoadWait).
    std::function<Clock::time_point()> now;
    std::function<void(Clock::duration, std::stop_token)> sleep;
    // Seeds the draws at a positive temperature; none: MLX's default state.
    std::optional<std::uint64_t> samplingSeed;
  };

  VoxtralService();
  explicit VoxtralService(Dependencies dependencies);
  ~VoxtralService() override;

  // ---- the contract ----
  void ensureModelLoaded(std::stop_token stop = {}) override;
  void unloadModel() override;
  // Throws modelNotReady, the load's errors, or transcriptionFailed (bad
  // samples, a failure of the array framework).
  std::string transcribe(std::span<const float> samples) override;
  void setLanguage(const std::string& code) override;
  void setPartialResultCallback(PartialResultCallback callback) override;
  bool supportsStreaming() const override { return true; }
  void startStreamingSession() override;
  // Never throw.
  void feedAudio(std::span<const float> samples) override;
  std::string endStreamingSession() override;
  bool isStreaming() const override { return streaming_.load(); }

  // ---- decoding settings ----
  void setTemperature(float temperature);
  void setRepetitionPenalty(float penalty);
  void setRepetitionWindow(std::int64_t window);
  void setMaxConsecutiveBigrams(std::int64_t threshold);

  // ---- state, read on the engine's turn ----
  struct Settings {
    std::string selectedLanguage;
    float temperature;
    float repetitionPenalty;
    std::int64_t repetitionWindow;
    std::int64_t maxConsecutiveBigrams;
    bool useLatinFilter;
  };
  Settings settings();
  bool isLoading();
  std::uint64_t loadGeneration();
  std::optional<std::vector<float>> latinFilterMask();
  struct StreamingSnapshot {
    std::vector<std::int32_t> outputTokens;
    std::int64_t decoderPosition = 0;
    bool hitEOS = false;
    std::int32_t pendingToken = 0;
  };
  std::optional<StreamingSnapshot> streamingSnapshot();
  // The loaded tokenizer (tests decode with it).
  std::optional<VoxtralTokenizer> tokenizer();

  static constexpr const char* kModelRepository = "mlx-community/Voxtral-Mini-4B-Realtime-6bit";

 private:
  using Turn = transcription::EngineTurns::Turn;
  struct StreamingState;

  void ensureLoaded(Turn& turn, const std::stop_token& stop);
  void loadModel(Turn& turn, const std::stop_token& stop);
  void giveUpIfAbandoned(std::uint64_t generation, const std::stop_token& stop) const;
  void applyLanguage(const std::string& code);
  std::int64_t delayTokens() const;
  VoxtralSamplingRules rules() const;
  std::int32_t sampleToken(const mx::array& logits, std::span<const std::int32_t> previous);
  std::int32_t sampleFirstToken(const mx::array& logits);
  mx::array languageModel(const mx::array& tokens, const mx::array& audio, const mx::array& tCond,
                          VoxtralCaches* caches) const;
  void announce(const std::vector<std::int32_t>& tokens) const;

  std::string generate(std::span<const float> samples);
  void startSession();
  // One embedding row of a session: accept the pending token, step the decoder.
  // False when the pending token was EOS.
  bool advance(StreamingState& s, const mx::array& embeddings, int row, bool announceTokens, std::int64_t call);
  void feed(std::span<const float> samples, std::int64_t call);
  void flush(StreamingState& s);
  void closeSession();

  base::SettingsStore& settingsStore() const;

  Dependencies deps_;
  base::Logger log_{"VoxtralService", "com.mirel.app"};
  VoxtralRandom random_;

  // Touched only while holding a turn (array work on worker_).
  std::unique_ptr<VoxtralRealtimeModel> model_;
  std::optional<VoxtralConfig> config_;
  std::optional<VoxtralTokenizer> tokenizer_;
  bool isLoading_ = false;
  std::uint64_t loadGeneration_ = 0;
  std::string selectedLanguage_ = "auto";
  float temperature_ = 0.0f;
  float repetitionPenalty_ = 1.3f;
  std::int64_t repetitionWindow_ = 30;
  std::int64_t maxConsecutiveBigrams_ = 2;
  bool useLatinFilter_ = false;
  std::optional<std::vector<float>> latinFilterMask_;
  PartialResultCallback partialResultCallback_;
  std::unique_ptr<StreamingState> streamingState_;
  std::int64_t feedAudioCallCount_ = 0;
  bool loggedNonFinite_ = false;
  std::atomic<bool> streaming_{false};

  // Last: joined before the arrays above are released.
  std::unique_ptr<VoxtralWorker> worker_;
};

}  // namespace mirel::voxtral
