#pragma once
// The settings table: every key's name, the 35 registered defaults, the
// one-time silence-gate migration, and the fallbacks readers apply to keys
// that are not registered (or hold something unusable).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/settings_store.h"

namespace mirel::common {

namespace keys {

// Edited in the settings window, in the order the window declares them.
inline constexpr std::string_view selectedModel = "selectedModel";
inline constexpr std::string_view hotkeyDisplay = "hotkeyDisplay";
inline constexpr std::string_view vocabularyPrompt = "vocabularyPrompt";
inline constexpr std::string_view vocabularyTemperature = "vocabularyTemperature";
inline constexpr std::string_view maxVocabularyLength = "maxVocabularyLength";
inline constexpr std::string_view selectedLanguage = "selectedLanguage";
inline constexpr std::string_view sessionRetentionDays = "sessionRetentionDays";
inline constexpr std::string_view screenRecordingEnabled = "screenRecordingEnabled";
inline constexpr std::string_view screenRecordingFrameRate = "screenRecordingFrameRate";
inline constexpr std::string_view screenRecordingQuality = "screenRecordingQuality";
inline constexpr std::string_view screenshotSeriesEnabled = "screenshotSeriesEnabled";
inline constexpr std::string_view screenshotInterval = "screenshotInterval";
// The ScreenCast portal's restore token: the desktop shares the same screen
// again without asking.
inline constexpr std::string_view screenCastRestoreToken = "screenCastRestoreToken";
// The RemoteDesktop portal's restore token: dictation pastes without asking again.
inline constexpr std::string_view remoteDesktopRestoreToken = "remoteDesktopRestoreToken";
inline constexpr std::string_view speakerDetectionEnabled = "speakerDetectionEnabled";
inline constexpr std::string_view diarizationClusteringThreshold = "diarizationClusteringThreshold";
inline constexpr std::string_view diarizationMinSpeakers = "diarizationMinSpeakers";
inline constexpr std::string_view diarizationMaxSpeakers = "diarizationMaxSpeakers";
inline constexpr std::string_view diarizationMinSegmentDuration = "diarizationMinSegmentDuration";
inline constexpr std::string_view saveSessionAudio = "saveSessionAudio";
inline constexpr std::string_view llmEnabled = "llmEnabled";
inline constexpr std::string_view llmProvider = "llmProvider";
inline constexpr std::string_view llmModel = "llmModel";
inline constexpr std::string_view externalLLMURL = "externalLLMURL";
inline constexpr std::string_view externalLLMModel = "externalLLMModel";
inline constexpr std::string_view autoGenerateTitle = "autoGenerateTitle";
inline constexpr std::string_view autoGenerateSummary = "autoGenerateSummary";
inline constexpr std::string_view autoGenerateTags = "autoGenerateTags";
inline constexpr std::string_view autoGenerateSentiment = "autoGenerateSentiment";
inline constexpr std::string_view summaryDetailLevel = "summaryDetailLevel";
inline constexpr std::string_view combinedSystemPrompt = "combinedSystemPrompt";
inline constexpr std::string_view combinedUserPrompt = "combinedUserPrompt";
inline constexpr std::string_view titleSystemPrompt = "titleSystemPrompt";
inline constexpr std::string_view titleUserPrompt = "titleUserPrompt";
inline constexpr std::string_view summarySystemPrompt = "summarySystemPrompt";
inline constexpr std::string_view summaryUserPrompt = "summaryUserPrompt";
inline constexpr std::string_view tagsSystemPrompt = "tagsSystemPrompt";
inline constexpr std::string_view tagsUserPrompt = "tagsUserPrompt";
inline constexpr std::string_view summaryLanguage = "summaryLanguage";
inline constexpr std::string_view dictateEnabled = "dictateEnabled";
inline constexpr std::string_view dictateHotkeyDisplay = "dictateHotkeyDisplay";
inline constexpr std::string_view stealthModeEnabled = "stealthModeEnabled";
inline constexpr std::string_view overlayMode = "overlayMode";
inline constexpr std::string_view voxtralTemperature = "voxtralTemperature";
inline constexpr std::string_view voxtralRepetitionPenalty = "voxtralRepetitionPenalty";
inline constexpr std::string_view voxtralRepetitionWindow = "voxtralRepetitionWindow";
inline constexpr std::string_view voxtralMaxConsecutiveBigrams = "voxtralMaxConsecutiveBigrams";
inline constexpr std::string_view silenceGateEnabled = "silenceGateEnabled";
inline constexpr std::string_view silenceThreshold = "silenceThreshold";
inline constexpr std::string_view minimumSpeechDuration = "minimumSpeechDuration";
inline constexpr std::string_view largeRoomModeEnabled = "largeRoomModeEnabled";
inline constexpr std::string_view hallucinationFilterEnabled = "hallucinationFilterEnabled";

// Without an editor in the settings window.
inline constexpr std::string_view dictateOutputMode = "dictateOutputMode";
inline constexpr std::string_view silenceGateMigrated_v1 = "silenceGateMigrated_v1";
inline constexpr std::string_view audioSource = "audioSource";
inline constexpr std::string_view voxtralDelayTokens = "voxtralDelayTokens";
inline constexpr std::string_view sentimentSystemPrompt = "sentimentSystemPrompt";
inline constexpr std::string_view sentimentUserPrompt = "sentimentUserPrompt";

}  // namespace keys

// Registered values that readers also need as their fallback when a stored
// value is unusable.
namespace defaults {

inline constexpr double voxtralTemperature = 0.0;
inline constexpr double voxtralRepetitionPenalty = 1.3;
inline constexpr double silenceThreshold = 0.008;
inline constexpr double minimumSpeechDuration = 0.15;
inline constexpr std::string_view externalLLMURL = "http://localhost:11434";

}  // namespace defaults

// Registers the 35 defaults, runs the migration, writes the launch log lines.
void registerDefaultSettings(base::SettingsStore& store);
// The value registered for `key` at launch; nothing for an unregistered key.
std::optional<base::SettingsStore::Value> registeredDefault(std::string_view key);

// The readers' view of keys whose raw value needs a fallback or a clamp. A
// stored value of the wrong kind (text for a number, a number for text) or a
// non-finite number counts as missing.
namespace settings {

// Words per vocabulary prompt: 0 or less (or missing) means 500, else 100...1000.
std::int64_t maxVocabularyLength(const base::SettingsStore& store);
// Missing means 0.0; clamped to 0...0.5.
double vocabularyTemperature(const base::SettingsStore& store);
// Below 1 (or missing) means 6; above 30 means 30.
std::int64_t voxtralDelayTokens(const base::SettingsStore& store);
// "microphone", "systemAudio" or "systemAudioAndMicrophone"; missing means
// "systemAudioAndMicrophone", any other text "microphone".
std::string audioSource(const base::SettingsStore& store);
// Presence tested: missing means true.
bool autoGenerateTags(const base::SettingsStore& store);
bool autoGenerateSentiment(const base::SettingsStore& store);
// Only exactly "external"; anything else is the built-in server.
bool isExternalLLMProvider(const base::SettingsStore& store);
// "detailed" only for exactly "detailed", else "basic".
std::string summaryDetailLevel(const base::SettingsStore& store);
bool summaryDetailLevelIsDetailed(const base::SettingsStore& store);
// Missing or not above 0: 0.6 offline, 0.7 realtime.
double diarizationClusteringThreshold(const base::SettingsStore& store, bool realtime);
// Missing or not above 0 means 1.0 seconds.
double diarizationMinSegmentDuration(const base::SettingsStore& store);
// 0 means automatic; so does a missing or negative value.
std::int64_t diarizationMinSpeakers(const base::SettingsStore& store);
std::int64_t diarizationMaxSpeakers(const base::SettingsStore& store);
// "low", "medium" or "high"; any other text "medium".
std::string screenRecordingQuality(const base::SettingsStore& store);
// Frames per second; below 1 (or missing) means 30.
std::int64_t screenRecordingFrameRate(const base::SettingsStore& store);
// Seconds between screenshots; not above 0 (or missing) means 30.
std::int64_t screenshotInterval(const base::SettingsStore& store);
// Only exactly "clipboard"; anything else pastes.
bool dictateOutputIsClipboard(const base::SettingsStore& store);
// Single-precision readers of registered keys; an unusable value reads the
// registered default.
float voxtralTemperature(const base::SettingsStore& store);
float voxtralRepetitionPenalty(const base::SettingsStore& store);
float silenceThreshold(const base::SettingsStore& store);

}  // namespace settings

}  // namespace mirel::common
