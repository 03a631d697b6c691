/*
 * Runs Whisper transcriptions against one loaded model, loading or replacing it on demand. Public
 * operations take a turn and pass it to private helpers, which give it up only around slow waits
 * during a load. Since state can change in those gaps, a load captures the generation counter and
 * checks it again after each one. Transcribing makes sure the model is loaded, builds options from
 * language, vocabulary and earlier text, then calls the engine with the turn still held, so
 * setting changes wait until it ends.
 */
#include "transcription/whisper_service.h"

#include "base/task_pool.h"
#include "common/constants.h"
#include "common/settings_keys.h"
#include "text/unicode_text.h"
#include "transcription/load_wait.h"
#include "transcription/model_error.h"
#include "transcription/model_manager.h"
#include "transcription/notification_service.h"

namespace mirel::transcription {

namespace fs = std::filesystem;
namespace keys = common::keys;

WhisperService::WhisperService(std::optional<std::string> modelOverride)
    : WhisperService(std::move(modelOverride), Dependencies{}) {}

WhisperService::WhisperService(std::optional<std::string> modelOverride, Dependencies dependencies)
    : deps_(std::move(dependencies)), modelOverride_(std::move(modelOverride)) {
  // Only an empty builder is filled in here; null settings and queue pointers are resolved at each
  // use.
  if (!deps_.buildPipeline) deps_.buildPipeline = loadWhisperPipeline;
}

WhisperService::~WhisperService() = default;

base::SettingsStore& WhisperService::settings() const {
  return deps_.settings ? *deps_.settings : base::SettingsStore::standard();
}

base::MainQueue& WhisperService::mainQueue() const {
  return deps_.mainQueue ? *deps_.mainQueue : base::MainQueue::shared();
}

// ---------------------------------------------------------------- loading

void WhisperService::ensureModelLoaded(std::stop_token stop) {
  auto turn = turns().take();
  ensureLoaded(turn, stop);
}

void WhisperService::loadModel(const std::string& modelId, std::stop_token stop) {
  auto turn = turns().take();
  load(turn, modelId, stop);
}

void WhisperService::ensureLoaded(Turn& turn, const std::stop_token& stop) {
  const std::string modelId =
      modelOverride_ ? *modelOverride_ : settings().string(keys::selectedModel).value_or("base");
  // Fast path: the wanted model is already in memory, so neither the catalogue nor a running load
  // is consulted.
  if (pipeline_ && loadedModelId_ == modelId) {
    becomeReady();
    return;
  }
  load(turn, modelId, stop);
}

void WhisperService::load(Turn& turn, const std::string& requestedId, const std::stop_token& stop) {
  // One load runs at a time. The one waited for may have ended with this model, another one or
  // none, so the pipeline is examined afresh afterwards.
  if (isLoading_) waitForLoad(turn, stop);
  if (pipeline_) {
    if (loadedModelId_ == requestedId) {
      becomeReady();
      return;
    }
    // The old model is released before the new one is built, so this service does not hold two in
    // memory. If the new load fails, no model remains.
    resetModel();
  }

  // Captured after the wait, so an unload that happened while waiting does not cancel this load;
  // one that comes later does.
  const std::uint64_t generation = loadGeneration_;
  // Set before the turn is first given up, so a load arriving in the gap waits instead of starting
  // a second build.
  isLoading_ = true;
  giveUpIfAbandoned(generation, stop);

  std::string modelId = requestedId;
  fs::path folder;
  try {
    // The inner try handles an unknown id only. The fallback lookup runs inside its handler, so if
    // that fails too, the outer catch still clears isLoading_ and later loads are not left
    // waiting.
    try {
      folder = folderFor(turn, modelId, stop);
    } catch (const ModelError& e) {
      if (e.kind() != ModelError::Kind::modelNotFound) throw;
      log_.error("Unknown model id '%s', falling back to base", modelId);
      modelId = "base";
      // A job's fixed model is its own business: the application's
      // selection changes only when it was the selection that failed.
      if (!modelOverride_) settings().setString(keys::selectedModel, "base");
      folder = folderFor(turn, modelId, stop);
    }
  } catch (...) {
    isLoading_ = false;
    throw;
  }
  giveUpIfAbandoned(generation, stop);

  // Comes after the folder lookup, so a load that fails in the catalogue is never announced.
  announceLoading();
  std::unique_ptr<WhisperPipeline> built;
  try {
    // The result stays in a local while the turn is given up; pipeline_ is assigned only once the
    // load is known to be still wanted.
    built = turn.yield([&] { return deps_.buildPipeline(folder); });
  } catch (...) {
    isLoading_ = false;
    throw;
  }
  giveUpIfAbandoned(generation, stop);  // `built` is discarded with the throw

  pipeline_ = std::move(built);
  // Records the model really loaded: after a fallback this is "base", not the requested id.
  loadedModelId_ = modelId;
  becomeReady();
  isLoading_ = false;
}

// Must be called with the turn held. A differing generation means unloadModel ran since the load
// began; the flag is cleared before throwing so that waiting loads can go on.
void WhisperService::giveUpIfAbandoned(std::uint64_t generation, const std::stop_token& stop) {
  if (stop.stop_requested() || loadGeneration_ != generation) {
    isLoading_ = false;
    throw base::TaskCancelled();
  }
}

fs::path WhisperService::folderFor(Turn& turn, const std::string& modelId, const std::stop_token& stop) {
  ModelManager* models = deps_.models;
  // The catalogue answers on the main queue; a stop (the application's quit
  // among them) ends the wait without it.
  return turn.yield([&] {
    return ModelManager::awaitFolder(
        mainQueue(),
        [models, modelId, stop](ModelManager::FolderCallback done) {
          // The shared catalogue is looked up inside the request rather than before it, which
          // keeps that access on the main queue.
          ModelManager& catalogue = models ? *models : ModelManager::shared();
          catalogue.ensureModelDownloaded(modelId, std::move(done), stop);
        },
        stop);
  });
}

void WhisperService::waitForLoad(Turn& turn, const std::stop_token& stop) {
  LoadWait{deps_.now, deps_.sleep}.untilLoaded(
      turn, [this] { return isLoading_; }, stop, log_, [] { return WhisperError::loadTimeout(); });
}

void WhisperService::unloadModel() {
  auto turn = turns().take();
  // Tells a load in progress that its result is no longer wanted. isLoading_ is left alone,
  // because that load clears it itself at its next check.
  ++loadGeneration_;  // unsigned: wraps at its limit
  dropPipeline();
}

void WhisperService::resetModel() { dropPipeline(); }

// Pipeline and id are cleared together, so the id never names a model that is gone.
void WhisperService::dropPipeline() {
  pipeline_.reset();
  loadedModelId_.reset();
  becomeNotReady();
}

// ---------------------------------------------------------------- transcription

whisper::DecodingOptions WhisperService::decodingOptions(const std::string& language) {
  whisper::DecodingOptions o;
  o.verbose = false;
  o.task = whisper::DecodingTask::transcribe;
  // "auto" leaves the language unset and turns detection on; a code such as "de" is passed on with
  // detection off.
  const bool detect = language == "auto";
  o.language = detect ? std::nullopt : std::optional<std::string>(language);
  o.detectLanguage = detect;
  o.temperature = 0.0f;
  // Five increments of 0.2 on the starting temperature of 0 add up to 1.0.
  o.temperatureIncrementOnFallback = 0.2f;
  o.temperatureFallbackCount = 5;
  o.sampleLength = 224;
  o.topK = 5;
  o.usePrefillPrompt = true;
  o.usePrefillCache = true;
  o.skipSpecialTokens = false;
  o.withoutTimestamps = false;
  o.wordTimestamps = false;
  o.maxInitialTimestamp = std::nullopt;
  o.maxWindowSeek = std::nullopt;
  o.clipTimestamps = {};
  o.windowClipTime = 1.0f;
  // Left unset here; transcriptionOptions fills in prompt and prefix tokens for each call.
  o.promptTokens = std::nullopt;
  o.prefixTokens = std::nullopt;
  o.suppressBlank = false;
  o.suppressTokens = std::nullopt;
  o.compressionRatioThreshold = 2.4f;
  o.logProbThreshold = -1.0f;
  o.firstTokenLogProbThreshold = -1.5f;
  o.noSpeechThreshold = 0.6f;
  o.concurrentWorkerCount = std::nullopt;
  o.chunkingStrategy = std::nullopt;
  return o;
}

std::string WhisperService::transcribe(std::span<const float> samples) { return transcribe(samples, {}); }

std::string WhisperService::transcribe(std::span<const float> samples, std::stop_token stop) {
  return transcribe(samples, stop, {});
}

std::string WhisperService::transcribe(std::span<const float> samples, std::stop_token stop,
                                       std::string_view precedingText) {
  auto turn = turns().take();
  ensureLoaded(turn, stop);
  // transcriptionOptions dereferences the pipeline, so this check has to come before it.
  if (!pipeline_) throw WhisperError::loadFailed();

  const auto texts = pipeline_->transcribe(samples, transcriptionOptions(precedingText), stop);
  std::string joined;
  // Results are joined with single spaces and trimmed at the ends: "Hi" and "there" become "Hi
  // there". No results give an empty string, which is returned without reaching the callback.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += texts[i];
  }
  std::string text = text::trimmed(joined);
  if (!text.empty() && partialResultCallback_) partialResultCallback_(text);
  return text;
}

std::vector<WhisperPipeline::TimedText> WhisperService::transcribeTimed(std::span<const float> samples,
                                                                        std::stop_token stop,
                                                                        std::string_view precedingText,
                                                                        std::string_view givenText) {
  auto turn = turns().take();
  ensureLoaded(turn, stop);
  if (!pipeline_) throw WhisperError::loadFailed();
  // Segments are returned as the engine adapter delivers them, without the trimming and joining
  // that transcribe does.
  return pipeline_->transcribeTimed(samples, transcriptionOptions(precedingText, givenText), stop);
}

void WhisperService::reportPartialResult(const std::string& text) {
  auto turn = turns().take();
  if (!text.empty() && partialResultCallback_) partialResultCallback_(text);
}

whisper::DecodingOptions WhisperService::transcriptionOptions(std::string_view precedingText,
                                                              std::string_view givenText) const {
  auto options = decodingOptions(selectedLanguage_);
  auto tokens = vocabularyPromptTokens(vocabularyPrompt_, pipeline_->tokenizer());
  // Noted before the preceding text is appended, so the vocabulary temperature applies only when
  // vocabulary tokens exist and not merely because there is some prompt.
  const bool vocabulary = !tokens.empty();
  const std::string preceding = text::trimmed(precedingText);
  if (const auto* tokenizer = pipeline_->tokenizer(); tokenizer && !preceding.empty()) {
    // Every Whisper size keeps 223 prompt tokens (the latest): the vocabulary
    // is never pushed out by the preceding text.
    constexpr std::size_t kPromptTokens = 223;
    // With 150 vocabulary tokens, 73 of the 223 are left and room is 73; with 100, 123 are left
    // and the cap of 96 applies. The inner min stops the unsigned subtraction from wrapping: 300
    // vocabulary tokens give room 0.
    const std::size_t room = std::min(kPrecedingTokens, kPromptTokens - std::min(kPromptTokens, tokens.size()));
    std::vector<int> ids;
    // Whisper's vocabulary encodes a word differently after a space, so the space put back after
    // trimming makes the first word encode as it would in running text.
    for (int id : tokenizer->encode(" " + preceding))
      if (id < tokenizer->firstSpecialId()) ids.push_back(id);
    // Cuts from the front, keeping the words nearest the new audio: 120 ids with room for 73 lose
    // their first 47.
    if (ids.size() > room) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(room));
    tokens.insert(tokens.end(), ids.begin(), ids.end());
  }
  // With nothing to prompt, the option stays unset instead of holding an empty list.
  if (!tokens.empty()) options.promptTokens = std::move(tokens);
  const std::string given = text::trimmed(givenText);
  if (const auto* tokenizer = pipeline_->tokenizer(); tokenizer && !given.empty()) {
    // The start of the clip's text: the engine goes on after it, closing
    // its segment where it hears it end. (With a timestamp in front, tiny
    // Whisper heard worse.)
    std::vector<int> prefix;
    for (int id : tokenizer->encode(" " + given))
      if (id < tokenizer->firstSpecialId()) prefix.push_back(id);
    options.prefixTokens = std::move(prefix);
  }
  // Replaces the 0 from decodingOptions; without vocabulary tokens, that 0 stands.
  if (vocabulary) options.temperature = vocabularyTemperature_;
  return options;
}

void WhisperService::setLanguage(const std::string& code) {
  auto turn = turns().take();
  if (code == "auto" || common::Constants::supportedLanguageCodes().contains(code)) {
    selectedLanguage_ = code;
    return;
  }
  log_.error("Invalid language code '%s' - falling back to auto-detect", code);
  // The stored setting is corrected along with the field, so the rejected code is not read from
  // there again.
  selectedLanguage_ = "auto";
  settings().setString(keys::selectedLanguage, "auto");
  // The posted task captures the pointer and the text, not this, so it can still run after the
  // service is destroyed.
  NotificationService* notifications = deps_.notifications;
  std::string body = "The language code '" + code + "' is not recognized. Auto-detect has been enabled instead.";
  mainQueue().post([notifications, body = std::move(body)] {
    NotificationService* service = notifications ? notifications : NotificationService::shared();
    if (service) service->showNotification("Invalid Language Setting", body);
  });
}

void WhisperService::setPartialResultCallback(PartialResultCallback callback) {
  auto turn = turns().take();
  partialResultCallback_ = std::move(callback);
}

// ---------------------------------------------------------------- vocabulary

void WhisperService::setVocabulary(const VocabularySettings& vocabulary) {
  // All three values change within one turn, so a transcription sees either the old set or the new
  // one, never a mixture.
  auto turn = turns().take();
  maxVocabularyLength_ = vocabulary.maxLength;
  vocabularyPrompt_ = vocabulary.prompt;
  vocabularyTemperature_ = vocabulary.temperature;
}

void WhisperService::setVocabularyPrompt(std::string prompt) {
  auto turn = turns().take();
  // Stored as given; the length cut belongs to readVocabularySettings and is not applied here.
  vocabularyPrompt_ = std::move(prompt);
}

void WhisperService::setVocabularyTemperature(float temperature) {
  auto turn = turns().take();
  vocabularyTemperature_ = temperature;
}

void WhisperService::setMaxVocabularyLength(std::int64_t length) {
  auto turn = turns().take();
  // Does not shorten the prompt already stored.
  maxVocabularyLength_ = length;
}

std::string WhisperService::promptText() {
  auto turn = turns().take();
  // Shows the joined terms before encoding, so it works without a loaded model or tokenizer.
  return vocabularyPromptText(vocabularyPrompt_);
}

// ---------------------------------------------------------------- state

bool WhisperService::isLoading() {
  auto turn = turns().take();
  // Can report true because a running load gives up its turn while it waits and builds.
  return isLoading_;
}

bool WhisperService::hasPipeline() {
  auto turn = turns().take();
  return pipeline_ != nullptr;
}

std::optional<std::string> WhisperService::loadedModelId() {
  auto turn = turns().take();
  return loadedModelId_;
}

std::uint64_t WhisperService::loadGeneration() {
  auto turn = turns().take();
  return loadGeneration_;
}

std::string WhisperService::selectedLanguage() {
  auto turn = turns().take();
  return selectedLanguage_;
}

VocabularySettings WhisperService::vocabulary() {
  auto turn = turns().take();
  // Copied within one turn, so the three values belong together.
  return {maxVocabularyLength_, vocabularyPrompt_, vocabularyTemperature_};
}

}  // namespace mirel::transcription
