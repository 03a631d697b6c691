/*
 * Prepares the settings store at startup and gives typed reads of settings whose raw value needs
 * interpreting. registerDefaultSettings registers the defaults, moves old silence-gate values once
 * and then checks each stored key against a table of kinds and ranges, correcting and logging what
 * does not fit. The functions in settings run later, on demand: they share small conversion
 * helpers that turn a missing, wrong-kind or non-finite value into an empty optional, and each
 * then applies its own fallback. They keep no copy of a value, so a change in the store shows at
 * the next call.
 */
#include "common/settings_keys.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <type_traits>
#include <optional>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "common/hotkey_names.h"

namespace mirel::common {

namespace {

using base::SettingsStore;
using Value = SettingsStore::Value;

// These helpers fix which alternative of Value a default gets, whatever the type of the literal:
// integer(30) is a 64-bit integer, not a double.
Value text(std::string_view s) { return Value(std::string(s)); }
Value integer(std::int64_t i) { return Value(i); }
Value real(double d) { return Value(d); }
Value flag(bool b) { return Value(b); }

// Builds a fresh table of 35 entries at each call. Keys with no entry, such as audioSource or
// maxVocabularyLength, get their fallback in the readers below.
std::vector<std::pair<std::string, Value>> registeredDefaults() {
  // Built like the launch code always built it: one table of 31, then the
  // dictation and stealth keys one by one.
  std::vector<std::pair<std::string, Value>> table = {
      {std::string(keys::selectedModel), text("voxtral")},
      {std::string(keys::hotkeyDisplay), text(kRecordingHotkey)},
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
  table.emplace_back(keys::dictateHotkeyDisplay, text(kDictateHotkey));
  table.emplace_back(keys::dictateOutputMode, text("paste"));
  table.emplace_back(keys::stealthModeEnabled, flag(false));
  return table;
}

// Older versions stored silence-gate values that kept quiet speakers out.
void migrateSilenceGate(SettingsStore& store, const base::Logger& log) {
  // The marker makes this a single pass, so a user who later raises the values again keeps them.
  if (store.boolean(keys::silenceGateMigrated_v1)) return;

  // Compared in single precision, as the audio path reads it: a stored 0.015
  // must count as "not below 0.015".
  float threshold = store.floatValue(keys::silenceThreshold);
  // The negated comparison also catches NaN. A threshold of 0.01 stays, while 0.015 and 0.02
  // become 0.008.
  if (!(threshold < 0.015f)) {
    store.setFloat(keys::silenceThreshold, 0.008f);
    log.info("Migration: reset silenceThreshold from %f to 0.008", threshold);
  }
  double minimumSpeech = store.doubleValue(keys::minimumSpeechDuration);
  // Exactly 0.3 is replaced too; 0.29 stays.
  if (!(minimumSpeech < 0.3)) {
    store.setDouble(keys::minimumSpeechDuration, 0.15);
    log.info("Migration: reset minimumSpeechDuration from %f to 0.15", minimumSpeech);
  }
  // Set last: if the run stops earlier, the next start repeats the steps, which leave the new
  // values 0.008 and 0.15 alone.
  store.setBool(keys::silenceGateMigrated_v1, true);
}

// Saturating truncation toward zero; NaN never reaches here.
std::int64_t truncated(double d) {
  // This literal rounds to 2^63 as a double, one above the largest 64-bit integer. The comparison
  // therefore has to include equality, since casting 2^63 itself would be undefined behaviour.
  constexpr double kLimit = 9223372036854775807.0;
  if (d >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (d <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// The usable value of a key in the kind a reader wants; nullopt when missing,
// of another kind, or not finite. Each reads the store once.
std::optional<double> numberFrom(const std::optional<Value>& v) {
  // Text is not parsed: a stored "0.5" in quotes counts as unusable, not as 0.5.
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
  // A stored integer is returned directly, because the detour through double would round values
  // beyond 2^53. Other kinds go through numberFrom: 12.7 gives 12 and true gives 1.
  if (auto* i = v ? std::get_if<std::int64_t>(&*v) : nullptr) return *i;
  if (auto d = numberFrom(v)) return truncated(*d);
  return std::nullopt;
}

std::optional<bool> booleanOf(const SettingsStore& store, std::string_view key) {
  auto v = store.object(key);
  if (auto* b = v ? std::get_if<bool>(&*v) : nullptr) return *b;
  // Any number but zero is true, so 0.5 reads as true. It is not truncated first, which would make
  // it false.
  if (auto d = numberFrom(v)) return *d != 0.0;
  return std::nullopt;
}

float registeredFloat(const SettingsStore& store, std::string_view key, double fallback) {
  // Falls back only when no usable number is found. No range is applied here; out-of-range values
  // are dealt with by the check at startup.
  return static_cast<float>(numberOf(store, key).value_or(fallback));
}

// What every known key holds. A number outside [low, high] reads as the
// nearest end; at or below `unsetUpTo` it is the key's own spelling of
// "unset" and is left to its reader. Keys whose values are a list of choices
// carry no range: their readers' rules apply.
enum class Kind { flag, integer, real, text };
// The table fills these members by position. {100, 1000, 0} after the kind means low, high and
// unsetUpTo, so for maxVocabularyLength 50 reads as 100, 2000 as 1000, and 0 stays as "unset".
struct Rule {
  std::string_view key;
  Kind kind;
  std::optional<double> low, high;
  std::optional<double> unsetUpTo;
  // Read instead of the default when the stored value is of the wrong kind,
  // where the default could cost the user something.
  std::optional<std::int64_t> wrongKindReads;
};

// A key that is read anywhere needs a row here, or the startup check reports it as unknown. The
// table is static because validateStoredSettings keeps pointers to its rows.
const std::vector<Rule>& rules() {
  using K = Kind;
  static const std::vector<Rule> table = {
      {keys::selectedModel, K::text},
      {keys::hotkeyDisplay, K::text},
      {keys::vocabularyPrompt, K::text},
      {keys::vocabularyTemperature, K::real, 0.0, 0.5},
      {keys::maxVocabularyLength, K::integer, 100, 1000, 0},
      {keys::selectedLanguage, K::text},
      // A garbled retention must not start deleting sessions: it reads "never".
      {keys::sessionRetentionDays, K::integer, std::nullopt, std::nullopt, std::nullopt, 0},
      {keys::screenRecordingEnabled, K::flag},
      {keys::screenRecordingFrameRate, K::integer},
      {keys::screenRecordingQuality, K::text},
      {keys::screenshotSeriesEnabled, K::flag},
      {keys::screenshotInterval, K::integer},
      {keys::screenCastRestoreToken, K::text},
      {keys::remoteDesktopRestoreToken, K::text},
      {keys::speakerDetectionEnabled, K::flag},
      {keys::diarizationClusteringThreshold, K::real, 0.3, 1.0, 0},
      {keys::diarizationMinSpeakers, K::integer, 0, 10},
      {keys::diarizationMaxSpeakers, K::integer, 0, 10},
      {keys::diarizationMinSegmentDuration, K::real, 0.5, 3.0, 0},
      {keys::saveSessionAudio, K::flag},
      {keys::llmEnabled, K::flag},
      {keys::llmProvider, K::text},
      {keys::llmModel, K::text},
      {keys::externalLLMURL, K::text},
      {keys::externalLLMModel, K::text},
      {keys::autoGenerateTitle, K::flag},
      {keys::autoGenerateSummary, K::flag},
      {keys::autoGenerateTags, K::flag},
      {keys::autoGenerateSentiment, K::flag},
      {keys::summaryDetailLevel, K::text},
      {keys::combinedSystemPrompt, K::text},
      {keys::combinedUserPrompt, K::text},
      {keys::titleSystemPrompt, K::text},
      {keys::titleUserPrompt, K::text},
      {keys::summarySystemPrompt, K::text},
      {keys::summaryUserPrompt, K::text},
      {keys::tagsSystemPrompt, K::text},
      {keys::tagsUserPrompt, K::text},
      {keys::summaryLanguage, K::text},
      {keys::dictateEnabled, K::flag},
      {keys::dictateHotkeyDisplay, K::text},
      {keys::stealthModeEnabled, K::flag},
      {keys::overlayMode, K::text},
      {keys::voxtralTemperature, K::real, 0.0, 0.8},
      {keys::voxtralRepetitionPenalty, K::real, 1.0, 3.0},
      {keys::voxtralRepetitionWindow, K::integer, 5, 200},
      {keys::voxtralMaxConsecutiveBigrams, K::integer, 1, 5},
      {keys::silenceGateEnabled, K::flag},
      {keys::silenceThreshold, K::real, 0.005, 0.1},
      {keys::minimumSpeechDuration, K::real, 0.1, 1.0},
      {keys::largeRoomModeEnabled, K::flag},
      {keys::hallucinationFilterEnabled, K::flag},
      {keys::dictateOutputMode, K::text},
      {keys::silenceGateMigrated_v1, K::flag},
      {keys::audioSource, K::text},
      {keys::voxtralDelayTokens, K::integer, 1, 30, 0},
      {keys::sentimentSystemPrompt, K::text},
      {keys::sentimentUserPrompt, K::text},
  };
  return table;
}

std::string describeKind(Kind kind) {
  switch (kind) {
    case Kind::flag: return "a Boolean";
    case Kind::integer: return "an integer";
    case Kind::real: return "a number";
    case Kind::text: return "text";
  }
  return "a value";
}

std::string shown(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // Dumping as JSON adds quotes and escapes line breaks, so the value stays on one log
          // line. The replace handler substitutes invalid UTF-8, where the default handler would
          // throw.
          return nlohmann::json(x).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else {
          return nlohmann::json(x).dump();
        }
      },
      v);
}

std::string shownNumber(double n, Kind kind) {
  // Range ends are held as doubles; without the cast an integer limit would be logged as "100.0"
  // and not "100".
  return shown(kind == Kind::integer ? Value(static_cast<std::int64_t>(n)) : Value(n));
}

// Stored text far longer than a log line is worth is cut.
std::string shownFound(const nlohmann::json& found) {
  std::string text = found.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // 77 bytes and three dots make 80, so the cut text is no longer than the longest uncut one.
  if (text.size() > 80) text = text.substr(0, 77) + "...";
  return text;
}

// Booleans and numbers read as one another; text is text.
bool kindFits(Kind kind, const nlohmann::json& found) {
  // Matches what numberFrom converts, so a value accepted here is one the readers can use.
  if (kind == Kind::text) return found.is_string();
  return found.is_boolean() || found.is_number();
}

// Walks the keys that are really stored, so defaults are not checked. When correct returns false,
// the key is passed over without a log line.
void validateStoredSettings(SettingsStore& store) {
  const base::Logger log{"Settings"};
  std::map<std::string_view, const Rule*> byKey;
  for (const auto& rule : rules()) byKey.emplace(rule.key, &rule);

  for (const auto& key : store.storedKeys()) {
    const auto found = store.storedJson(key);
    if (!found) continue;
    auto it = byKey.find(key);
    if (it == byKey.end()) {
      // Read as stored; the correction that keeps it so marks it reported.
      if (store.correct(key, store.storedValue(key))) {
        log.info("Setting %s is not one this version reads; kept as it is", key);
      }
      continue;
    }
    const Rule& rule = *it->second;
    const auto stored = store.storedValue(key);
    // JSON that yields no Value is treated like a value of the wrong kind.
    if (!stored || !kindFits(rule.kind, *found)) {
      const auto readAs = rule.wrongKindReads ? std::optional<Value>(Value(*rule.wrongKindReads)) : std::nullopt;
      if (!store.correct(key, readAs)) continue;
      // Read after the correction, so that the message names the value now in force. For
      // sessionRetentionDays holding text that is 0, not the default of 30.
      const auto fallback = store.object(key);
      log.error("Setting %s holds %s where %s belongs; using %s", key, shownFound(*found), describeKind(rule.kind),
                fallback ? shown(*fallback) : std::string("the default"));
      continue;
    }
    if (!rule.low || !rule.high) continue;
    // The dereference rests on the kind check above: the rows with a range are all numeric, so
    // text has been turned away by now.
    const double number = *numberFrom(stored);
    // Integers are judged as integerOf will read them: 1000.9 counts as 1000 and is within a limit
    // of 1000.
    const double value = rule.kind == Kind::integer ? static_cast<double>(truncated(number)) : number;
    // Has to come before the range test. A maxVocabularyLength of 0 would otherwise be raised to
    // 100, while its reader turns 0 into 500.
    if (rule.unsetUpTo && value <= *rule.unsetUpTo) continue;
    if (value >= *rule.low && value <= *rule.high) continue;
    // A silenceThreshold of 0.5 becomes 0.1, and one of 0.001 becomes 0.005.
    const double end = value < *rule.low ? *rule.low : *rule.high;
    const Value used = rule.kind == Kind::integer ? Value(static_cast<std::int64_t>(end)) : Value(end);
    if (!store.correct(key, used)) continue;
    log.error("Setting %s holds %s, outside %s to %s; using %s", key, shownFound(*found), shownNumber(*rule.low, rule.kind),
              shownNumber(*rule.high, rule.kind), shown(used));
  }
}

}  // namespace

// Looks only at the built-in table, not at a store, so it tells the default even when the user has
// set another value. Keys without a registered default give nullopt.
std::optional<Value> registeredDefault(std::string_view key) {
  static const auto table = registeredDefaults();
  for (const auto& [name, value] : table) {
    if (name == key) return value;
  }
  return std::nullopt;
}

void registerDefaultSettings(SettingsStore& store) {
  const base::Logger log{"AppDelegate"};
  store.registerDefaults(registeredDefaults());
  migrateSilenceGate(store, log);
  validateStoredSettings(store);
  log.info("App bundle identifier: %s", base::bundleIdentifier().value_or("unknown"));
  log.info("Registered default settings");
  log.debug("Current llmEnabled value: %{bool}d", store.boolean(keys::llmEnabled));
}

namespace settings {

// Missing, unusable, zero and negative all give 500. The clamp is repeated here because the range
// check runs only at startup and a value may change later.
std::int64_t maxVocabularyLength(const SettingsStore& store) {
  std::int64_t length = integerOf(store, keys::maxVocabularyLength).value_or(0);
  if (length <= 0) return 500;
  return std::clamp<std::int64_t>(length, 100, 1000);
}

double vocabularyTemperature(const SettingsStore& store) {
  // 0.9 reads as 0.5. NaN cannot reach the clamp, since numberFrom turns it away.
  return std::clamp(numberOf(store, keys::vocabularyTemperature).value_or(0.0), 0.0, 0.5);
}

std::int64_t voxtralDelayTokens(const SettingsStore& store) {
  std::int64_t tokens = integerOf(store, keys::voxtralDelayTokens).value_or(0);
  // Unset gives 6, not the lower limit of 1; 45 gives 30.
  if (tokens < 1) return 6;
  return std::min<std::int64_t>(tokens, 30);
}

// A missing value and an unknown one differ: nothing stored means both sources, while an
// unrecognised name falls back to the microphone alone.
std::string audioSource(const SettingsStore& store) {
  auto name = store.string(keys::audioSource);
  if (!name) return "systemAudioAndMicrophone";
  if ((*name == "microphone" || *name == "systemAudio" || *name == "systemAudioAndMicrophone"))
    return *name;
  return "microphone";
}

bool autoGenerateTags(const SettingsStore& store) {
  // This key has no registered default, so the fallback here is what switches it on.
  return booleanOf(store, keys::autoGenerateTags).value_or(true);
}

bool autoGenerateSentiment(const SettingsStore& store) {
  return booleanOf(store, keys::autoGenerateSentiment).value_or(true);
}

bool isExternalLLMProvider(const SettingsStore& store) {
  // A missing value compares unequal to the literal and gives false. The comparison is
  // case-sensitive.
  return store.string(keys::llmProvider) == "external";
}

std::string summaryDetailLevel(const SettingsStore& store) {
  // Derived from the Boolean reader so that both always agree; an unknown level reads as "basic"
  // in both.
  return summaryDetailLevelIsDetailed(store) ? "detailed" : "basic";
}

bool summaryDetailLevelIsDetailed(const SettingsStore& store) {
  return store.string(keys::summaryDetailLevel) == "detailed";
}

// The fallback depends on the mode, so it cannot be registered as one default: 0.7 for realtime,
// otherwise 0.6. Zero and negative values count as unset.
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
  // Missing and negative values both read as 0.
  return std::max<std::int64_t>(integerOf(store, keys::diarizationMinSpeakers).value_or(0), 0);
}

std::int64_t diarizationMaxSpeakers(const SettingsStore& store) {
  return std::max<std::int64_t>(integerOf(store, keys::diarizationMaxSpeakers).value_or(0), 0);
}

std::string screenRecordingQuality(const SettingsStore& store) {
  auto quality = store.string(keys::screenRecordingQuality);
  // Unlike audioSource, missing and unrecognised names share one fallback.
  if (quality && (*quality == "low" || *quality == "medium" || *quality == "high")) return *quality;
  return "medium";
}

std::int64_t screenRecordingFrameRate(const SettingsStore& store) {
  const std::int64_t rate = store.integer(keys::screenRecordingFrameRate);
  // Zero and negative rates give 30, so callers can divide by the result. No upper limit is
  // applied.
  return rate < 1 ? 30 : rate;
}

std::int64_t screenshotInterval(const SettingsStore& store) {
  const std::int64_t seconds = store.integer(keys::screenshotInterval);
  return seconds > 0 ? seconds : 30;
}

bool dictateOutputIsClipboard(const SettingsStore& store) {
  // Anything but the exact word "clipboard" gives false, including the default "paste".
  return store.string(keys::dictateOutputMode) == "clipboard";
}

float voxtralTemperature(const SettingsStore& store) {
  // The fallback is the same constant that is registered as the default, so a missing and an
  // unusable value read alike.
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
