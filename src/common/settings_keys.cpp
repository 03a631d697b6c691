#include "common/settings_keys.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/logging.h"

namespace mirel::common {

namespace {

using base::SettingsStore;
using Value = SettingsStore::Value;

Value text(std::string_view s) { return Value(std::string(s)); }
Value integer(std::int64_t i) { return Value(i); }
Value real(double d) { return Value(d); }
Value flag(bool b) { return Value(b); }

std::vector<std::pair<std::string, Value>> registeredDefaults() {
  // Built like the launch code always built it: one table of 31, then the
  // dictation and stealth keys one by one.
  std::vector<std::pair<std::string, Value>> table = {
      {std::string(keys::selectedModel), text("voxtral")},
      {std::string(keys::hotkeyDisplay), text("\u2325 Space")},
      {std::string(keys::vocabularyPrompt), text("")},
      {std::string(keys::selectedLanguage), text("auto")},
      {std::string(keys::sessionRetentionDays), integer(30)},
      {std::string(keys::screenRecordingEnabled), flag(false)},
      {std::string(keys::screenRecordingFrameRate), integer(30)},
      {std::string(keys::screenRecordingQuality), text("medium")},
      {std::string(keys::screenshotSeriesEnabled), flag(false)},
      {std::string(keys::screenshotInterval), integer(30)},
      {std::string(keys::speakerDetectionEnabled), flag(true)},
      {std::string(keys::llmEnabled), flag(true)},
      {std::string(keys::llmProvider), text("builtin")},
      {std::string(keys::llmModel), text("qwen3")},
      {std::string(keys::externalLLMURL), text(defaults::externalLLMURL)},
      {std::string(keys::externalLLMModel), text("")},
      {std::string(keys::autoGenerateTitle), flag(true)},
      {std::string(keys::autoGenerateSummary), flag(true)},
      {std::string(keys::summaryDetailLevel), text("basic")},
      {std::string(keys::summaryLanguage), text("auto")},
      {std::string(keys::overlayMode), text("waveform")},
      {std::string(keys::voxtralTemperature), real(defaults::voxtralTemperature)},
      {std::string(keys::voxtralRepetitionPenalty), real(defaults::voxtralRepetitionPenalty)},
      {std::string(keys::voxtralRepetitionWindow), integer(30)},
      {std::string(keys::voxtralMaxConsecutiveBigrams), integer(2)},
      {std::string(keys::silenceGateEnabled), flag(true)},
      {std::string(keys::silenceThreshold), real(defaults::silenceThreshold)},
      {std::string(keys::minimumSpeechDuration), real(defaults::minimumSpeechDuration)},
      {std::string(keys::largeRoomModeEnabled), flag(false)},
      {std::string(keys::hallucinationFilterEnabled), flag(true)},
      {std::string(keys::saveSessionAudio), flag(true)},
  };
  table.emplace_back(keys::dictateEnabled, flag(true));
  table.emplace_back(keys::dictateHotkeyDisplay, text("^ Space"));
  table.emplace_back(keys::dictateOutputMode, text("paste"));
  table.emplace_back(keys::stealthModeEnabled, flag(false));
  return table;
}

// Older versions stored silence-gate values that kept quiet speakers out.
void migrateSilenceGate(SettingsStore& store, const base::Logger& log) {
  if (store.boolean(keys::silenceGateMigrated_v1)) return;

  // Compared in single precision, as the audio path reads it: a stored 0.015
  // must count as "not below 0.015".
  float threshold = store.floatValue(keys::silenceThreshold);
  if (!(threshold < 0.015f)) {
    store.setFloat(keys::silenceThreshold, 0.008f);
    log.info("Migration: reset silenceThreshold from %f to 0.008", threshold);
  }
  double minimumSpeech = store.doubleValue(keys::minimumSpeechDuration);
  if (!(minimumSpeech < 0.3)) {
    store.setDouble(keys::minimumSpeechDuration, 0.15);
    log.info("Migration: reset minimumSpeechDuration from %f to 0.15", minimumSpeech);
  }
  store.setBool(keys::silenceGateMigrated_v1, true);
}

// Saturating truncation toward zero; NaN never reaches here.
std::int64_t truncated(double d) {
  constexpr double kLimit = 9223372036854775807.0;
  if (d >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (d <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// The usable value of a key in the kind a reader wants; nullopt when missing,
// of another kind, or not finite. Each reads the store once.
std::optional<double> numberFrom(const std::optional<Value>& v) {
  if (!v || std::holds_alternative<std::string>(*v)) return std::nullopt;
  if (auto* b = std::get_if<bool>(&*v)) return *b ? 1.0 : 0.0;
  if (auto* i = std::get_if<std::int64_t>(&*v)) return static_cast<double>(*i);
  double d = std::get<double>(*v);
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<double> numberOf(const SettingsStore& store, std::string_view key) {
  return numberFrom(store.object(key));
}

std::optional<std::int64_t> integerOf(const SettingsStore& store, std::string_view key) {
  auto v = store.object(key);
  if (auto* i = v ? std::get_if<std::int64_t>(&*v) : nullptr) return *i;
  if (auto d = numberFrom(v)) return truncated(*d);
  return std::nullopt;
}

std::optional<bool> booleanOf(const SettingsStore& store, std::string_view key) {
  auto v = store.object(key);
  if (auto* b = v ? std::get_if<bool>(&*v) : nullptr) return *b;
  if (auto d = numberFrom(v)) return *d != 0.0;
  return std::nullopt;
}

float registeredFloat(const SettingsStore& store, std::string_view key, double fallback) {
  return static_cast<float>(numberOf(store, key).value_or(fallback));
}

}  // namespace

void registerDefaultSettings(SettingsStore& store) {
  const base::Logger log{"AppDelegate"};
  store.registerDefaults(registeredDefaults());
  migrateSilenceGate(store, log);
  log.info("App bundle identifier: %s", base::bundleIdentifier().value_or("unknown"));
  log.info("Registered default settings");
  log.debug("Current llmEnabled value: %{bool}d", store.boolean(keys::llmEnabled));
}

namespace settings {

std::int64_t maxVocabularyLength(const SettingsStore& store) {
  std::int64_t length = integerOf(store, keys::maxVocabularyLength).value_or(0);
  if (length <= 0) return 500;
  return std::clamp<std::int64_t>(length, 100, 1000);
}

double vocabularyTemperature(const SettingsStore& store) {
  return std::clamp(numberOf(store, keys::vocabularyTemperature).value_or(0.0), 0.0, 0.5);
}

std::int64_t voxtralDelayTokens(const SettingsStore& store) {
  std::int64_t tokens = integerOf(store, keys::voxtralDelayTokens).value_or(0);
  if (tokens < 1) return 6;
  return std::min<std::int64_t>(tokens, 30);
}

std::string audioSource(const SettingsStore& store) {
  auto name = store.string(keys::audioSource);
  if (!name) return "systemAudioAndMicrophone";
  if ((*name == "microphone" || *name == "systemAudio" || *name == "systemAudioAndMicrophone"))
    return *name;
  return "microphone";
}

bool autoGenerateTags(const SettingsStore& store) {
  return booleanOf(store, keys::autoGenerateTags).value_or(true);
}

bool autoGenerateSentiment(const SettingsStore& store) {
  return booleanOf(store, keys::autoGenerateSentiment).value_or(true);
}

bool isExternalLLMProvider(const SettingsStore& store) {
  return store.string(keys::llmProvider) == "external";
}

std::string summaryDetailLevel(const SettingsStore& store) {
  return summaryDetailLevelIsDetailed(store) ? "detailed" : "basic";
}

bool summaryDetailLevelIsDetailed(const SettingsStore& store) {
  return store.string(keys::summaryDetailLevel) == "detailed";
}

double diarizationClusteringThreshold(const SettingsStore& store, bool realtime) {
  auto threshold = numberOf(store, keys::diarizationClusteringThreshold);
  if (!threshold || !(*threshold > 0.0)) return realtime ? 0.7 : 0.6;
  return *threshold;
}

double diarizationMinSegmentDuration(const SettingsStore& store) {
  auto duration = numberOf(store, keys::diarizationMinSegmentDuration);
  if (!duration || !(*duration > 0.0)) return 1.0;
  return *duration;
}

std::int64_t diarizationMinSpeakers(const SettingsStore& store) {
  return std::max<std::int64_t>(integerOf(store, keys::diarizationMinSpeakers).value_or(0), 0);
}

std::int64_t diarizationMaxSpeakers(const SettingsStore& store) {
  return std::max<std::int64_t>(integerOf(store, keys::diarizationMaxSpeakers).value_or(0), 0);
}

std::string screenRecordingQuality(const SettingsStore& store) {
  auto quality = store.string(keys::screenRecordingQuality);
  if (quality && (*quality == "low" || *quality == "medium" || *quality == "high")) return *quality;
  return "medium";
}

std::int64_t screenRecordingFrameRate(const SettingsStore& store) {
  const std::int64_t rate = store.integer(keys::screenRecordingFrameRate);
  return rate < 1 ? 30 : rate;
}

std::int64_t screenshotInterval(const SettingsStore& store) {
  const std::int64_t seconds = store.integer(keys::screenshotInterval);
  return seconds > 0 ? seconds : 30;
}

bool dictateOutputIsClipboard(const SettingsStore& store) {
  return store.string(keys::dictateOutputMode) == "clipboard";
}

float voxtralTemperature(const SettingsStore& store) {
  return registeredFloat(store, keys::voxtralTemperature, defaults::voxtralTemperature);
}

float voxtralRepetitionPenalty(const SettingsStore& store) {
  return registeredFloat(store, keys::voxtralRepetitionPenalty, defaults::voxtralRepetitionPenalty);
}

float silenceThreshold(const SettingsStore& store) {
  return registeredFloat(store, keys::silenceThreshold, defaults::silenceThreshold);
}

}  // namespace settings

}  // namespace mirel::common
