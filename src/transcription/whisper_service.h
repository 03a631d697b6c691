#pragma once
// The Whisper engine behind the engine contract. It picks the model (its
// fixed identifier, else the "selectedModel" setting, else "base"), gets the
// model's folder from the catalogue (downloading first when needed), keeps
// one pipeline at a time, turns the user's vocabulary into prompt tokens,
// checks the language and joins the engine's results into one text.
//
//   auto engine = std::make_shared<WhisperService>();           // follows the setting
//   auto job = std::make_shared<WhisperService>("small");       // fixed model
//   engine->ensureModelLoaded(stop);                             // from a pool task
//   std::string text = engine->transcribe(samples);
//
// Operations are served one at a time in arrival order. A load gives its turn
// up while it waits for the catalogue and while the pipeline builds, so a
// second load waits in waitForLoad (the engines' shared LoadWait) and
// unloadModel can run in between: the
// load then notices its changed generation and fails with base::TaskCancelled,
// which is also what a stopped caller gets.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging.h"
#include "base/main_queue.h"
#include "base/settings_store.h"
#include "transcription/transcription_engine.h"
#include "transcription/vocabulary_prompt.h"
#include "transcription/whisper_error.h"
#include "transcription/whisper_pipeline.h"
#include "whisper/decoding_options.h"

namespace mirel::transcription {

class ModelManager;
class NotificationService;

class WhisperService : public TranscriptionEngine {
 public:
  using Clock = std::chrono::steady_clock;

  // What the adapter works with; null or empty members mean the process-wide
  // ones and the real engine.
  struct Dependencies {
    base::SettingsStore* settings = nullptr;
    base::MainQueue* mainQueue = nullptr;
    // Taken on the main thread, at each load.
    ModelManager* models = nullptr;
    NotificationService* notifications = nullptr;
    WhisperPipelineBuilder buildPipeline;
    // The monotonic clock and the pause of waitForLoad (see LoadWait);
    // `sleep` returns early when the token is stopped.
    std::function<Clock::time_point()> now;
    std::function<void(Clock::duration, std::stop_token)> sleep;
  };

  explicit WhisperService(std::optional<std::string> modelOverride = std::nullopt);
  WhisperService(std::optional<std::string> modelOverride, Dependencies dependencies);
  ~WhisperService() override;

  // ---- the contract ----
  void ensureModelLoaded(std::stop_token stop = {}) override;
  void unloadModel() override;
  std::string transcribe(std::span<const float> samples) override;
  void setLanguage(const std::string& code) override;
  void setPartialResultCallback(PartialResultCallback callback) override;

  // A transcription that gives up when `stop` is requested (base::TaskCancelled).
  std::string transcribe(std::span<const float> samples, std::stop_token stop);
  // Audio that continues a recording whose text so far ends in
  // `precedingText`: its last words go to the model as the prompt (after the
  // vocabulary), as Whisper reads long audio, so a chunk that starts
  // mid-sentence is heard in context.
  std::string transcribe(std::span<const float> samples, std::stop_token stop, std::string_view precedingText);
  // Prompt tokens given to the preceding text at most.
  static constexpr std::size_t kPrecedingTokens = 96;
  // The same, with where each stretch of text was heard (seconds from the
  // first sample); nothing reaches the partial-result callback.
  // `givenText`, when not empty, is the start of the clip's text: the
  // engine goes on after it (its words are not in the result).
  std::vector<WhisperPipeline::TimedText> transcribeTimed(std::span<const float> samples, std::stop_token stop,
                                                          std::string_view precedingText,
                                                          std::string_view givenText = {});
  // Text a caller kept of transcribeTimed's, to the partial-result callback.
  void reportPartialResult(const std::string& text);

  // ---- its own operations ----
  void loadModel(const std::string& modelId, std::stop_token stop = {});
  void resetModel();
  void setVocabulary(const VocabularySettings& vocabulary);
  void setVocabularyPrompt(std::string prompt);
  void setVocabularyTemperature(float temperature);
  void setMaxVocabularyLength(std::int64_t length);
  std::string promptText();

  // The options every transcription hands the engine for this language,
  // before any prompt tokens.
  static whisper::DecodingOptions decodingOptions(const std::string& language);

  // ---- state, read on the adapter's turn ----
  bool isLoading();
  bool hasPipeline();
  std::optional<std::string> loadedModelId();
  std::uint64_t loadGeneration();
  std::string selectedLanguage();
  VocabularySettings vocabulary();
  const std::optional<std::string>& modelOverride() const { return modelOverride_; }

 private:
  using Turn = EngineTurns::Turn;

  void ensureLoaded(Turn& turn, const std::stop_token& stop);
  void load(Turn& turn, const std::string& modelId, const std::stop_token& stop);
  void waitForLoad(Turn& turn, const std::stop_token& stop);
  // Step 4/7/10 of a load: clears isLoading and throws when it must give up.
  void giveUpIfAbandoned(std::uint64_t generation, const std::stop_token& stop);
  std::filesystem::path folderFor(Turn& turn, const std::string& modelId, const std::stop_token& stop);
  void dropPipeline();
  // The options of a transcription after `precedingText`; needs the pipeline.
  whisper::DecodingOptions transcriptionOptions(std::string_view precedingText, std::string_view givenText = {}) const;

  base::SettingsStore& settings() const;
  base::MainQueue& mainQueue() const;

  Dependencies deps_;
  base::Logger log_{"WhisperService"};

  // Touched only while holding a turn.
  std::unique_ptr<WhisperPipeline> pipeline_;
  bool isLoading_ = false;
  std::optional<std::string> loadedModelId_;
  const std::optional<std::string> modelOverride_;
  std::uint64_t loadGeneration_ = 0;
  std::string vocabularyPrompt_;
  std::string selectedLanguage_ = "auto";
  float vocabularyTemperature_ = 0.0f;
  std::int64_t maxVocabularyLength_ = 500;
  PartialResultCallback partialResultCallback_;
};

}  // namespace mirel::transcription
