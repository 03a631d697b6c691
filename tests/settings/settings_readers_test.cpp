// The fallbacks and clamps readers apply on top of the store.
#include <gtest/gtest.h>

#include "common/settings_keys.h"

namespace mirel::common {
namespace {

using base::SettingsStore;
using Value = SettingsStore::Value;

// Keeps the stored kind text even where the characters look like a number, which the "text is
// missing" rows depend on.
Value text(const char* s) { return Value(std::string(s)); }
// Gives literals such as 0 or 50 the store's 64-bit integer kind, so that rows can set them apart
// from doubles such as 700.9.
Value integer(std::int64_t i) { return Value(i); }

// One row for expectReads(). T is the type the reader returns, so the expected value is compared
// without a conversion in between.
template <class T>
struct Case {
  const char* what;
  // Empty means that nothing is written for the key: the reader then meets a registered default,
  // if there is one, or no value at all.
  std::optional<Value> stored;
  T expected;
};

// Each case on a fresh in-memory store; `registered` runs the launch
// registration first, as every reader in the application sees it.
template <class T, class Read>
void expectReads(std::string_view key, Read read, std::initializer_list<Case<T>> cases,
                 bool registered = false) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(key) + ": " + c.what);
    // Without a path the store has no file. Making a new one for each row keeps a value set by one
    // row from reaching the next.
    SettingsStore store(std::nullopt);
    if (registered) registerDefaultSettings(store);
    // Written after registration, as a user's choice would be, so it takes the place of the
    // registered default.
    if (c.stored) store.set(key, *c.stored);
    EXPECT_EQ(read(store), c.expected);
  }
}

// Zero and negative values count as not set and give 500. Positive ones are held between 100 and
// 1000, so 50 becomes 100 and 5000 becomes 1000, while 700.9 is cut to 700. The order matters: if
// the clamp came first, 0 and -5 would read 100.
TEST(settingsReaders, MaxVocabularyLength) {
  expectReads<std::int64_t>(keys::maxVocabularyLength, settings::maxVocabularyLength,
                            {{"missing", std::nullopt, 500},
                             {"zero", integer(0), 500},
                             {"negative", integer(-5), 500},
                             {"below range", integer(50), 100},
                             {"above range", integer(5000), 1000},
                             {"in range", integer(700), 700},
                             {"edge", integer(100), 100},
                             {"double truncated", Value(700.9), 700},
                             {"text is missing", text("800"), 500}});
}

// The result is held between 0.0 and 0.5. An integer is taken as a number, so 1 becomes 1.0 and
// then 0.5, but text is not parsed: "0.3" reads as the default 0.0.
TEST(settingsReaders, VocabularyTemperature) {
  expectReads<double>(keys::vocabularyTemperature, settings::vocabularyTemperature,
                      {{"missing", std::nullopt, 0.0},
                       {"above range", Value(0.9), 0.5},
                       {"negative", Value(-0.2), 0.0},
                       {"in range", Value(0.25), 0.25},
                       {"integer", integer(1), 0.5},
                       {"text is missing", text("0.3"), 0.0}});
}

// There is an upper cap of 30, so 45 becomes 30, but no lower bound above 1. Zero and negative
// values do not clamp to 1; they count as not set and give 6.
TEST(settingsReaders, VoxtralDelayTokens) {
  expectReads<std::int64_t>(keys::voxtralDelayTokens, settings::voxtralDelayTokens,
                            {{"missing", std::nullopt, 6},
                             {"zero", integer(0), 6},
                             {"negative", integer(-3), 6},
                             {"one", integer(1), 1},
                             {"above cap", integer(45), 30},
                             {"cap", integer(30), 30},
                             {"in range", integer(12), 12},
                             {"double truncated", Value(12.7), 12},
                             {"text is missing", text("12"), 6}});
}

// Two fallbacks apply. If no text is stored, as with a missing key or the number 2, both sources
// are used; if there is text but it is not one of the known names, the microphone alone is used.
// Empty text falls under the second rule.
TEST(settingsReaders, AudioSource) {
  expectReads<std::string>(keys::audioSource, settings::audioSource,
                           {{"missing", std::nullopt, "systemAudioAndMicrophone"},
                            {"microphone", text("microphone"), "microphone"},
                            {"system audio", text("systemAudio"), "systemAudio"},
                            {"both", text("systemAudioAndMicrophone"), "systemAudioAndMicrophone"},
                            {"unknown name", text("manual"), "microphone"},
                            {"empty", text(""), "microphone"},
                            {"case matters", text("SystemAudio"), "microphone"},
                            {"a number is missing", integer(2), "systemAudioAndMicrophone"}});
}

// These keys have no registered default, and the store's own boolean reader gives false for a
// missing key. The true expected here must therefore come from the reader. Text such as "no"
// counts as missing and also gives true, while the integer 0 is a real value and gives false.
TEST(settingsReaders, PresenceTestedSwitches) {
  for (auto [key, read] : {std::pair{keys::autoGenerateTags, &settings::autoGenerateTags},
                           std::pair{keys::autoGenerateSentiment, &settings::autoGenerateSentiment}}) {
    expectReads<bool>(key, read,
                      {{"missing", std::nullopt, true},
                       {"false", Value(false), false},
                       {"true", Value(true), true},
                       {"integer zero", integer(0), false},
                       {"text is missing", text("no"), true}});
  }
}

// The comparison is exact, without trimming or case folding, and whatever else is stored means the
// built-in provider. Registration runs first, so the row without a stored value reads the
// registered "builtin".
TEST(settingsReaders, LlmProviderIsExternalOnlyWhenSpelledExactly) {
  expectReads<bool>(keys::llmProvider, settings::isExternalLLMProvider,
                    {{"registered", std::nullopt, false},
                     {"external", text("external"), true},
                     {"capitalised", text("External"), false},
                     {"padded", text(" external"), false},
                     {"builtin", text("builtin"), false}},
                    /*registered=*/true);
}

// There are two possible results, and whatever is not exactly "detailed" becomes "basic",
// including a stored number. Callers never see an unknown level.
TEST(settingsReaders, SummaryDetailLevelIsDetailedOnlyWhenSpelledExactly) {
  expectReads<std::string>(keys::summaryDetailLevel, settings::summaryDetailLevel,
                           {{"registered", std::nullopt, "basic"},
                            {"detailed", text("detailed"), "detailed"},
                            {"capitalised", text("Detailed"), "basic"},
                            {"other", text("summary"), "basic"},
                            {"a number", integer(1), "basic"}},
                           /*registered=*/true);
  // Run without registration: a key with no value at all must also read as not detailed.
  expectReads<bool>(keys::summaryDetailLevel, settings::summaryDetailLevelIsDetailed,
                    {{"missing", std::nullopt, false}, {"detailed", text("detailed"), true}});
}

TEST(settingsReaders, DiarizationClusteringThresholdDependsOnTheMode) {
  struct Row {
    const char* what;
    std::optional<Value> stored;
    double offline, realtime;
  };
  const Row rows[] = {
      {"missing", std::nullopt, 0.6, 0.7},   {"zero", Value(0.0), 0.6, 0.7},
      {"negative", Value(-0.5), 0.6, 0.7},   {"set", Value(0.45), 0.45, 0.45},
      {"integer", integer(1), 1.0, 1.0},     {"text is missing", text("0.9"), 0.6, 0.7},
  };
  // expectReads() calls its reader with the store alone. This reader takes the mode as a second
  // argument, so the loop is written out here.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    SettingsStore store(std::nullopt);
    if (r.stored) store.set(keys::diarizationClusteringThreshold, *r.stored);
    EXPECT_EQ(settings::diarizationClusteringThreshold(store, /*realtime=*/false), r.offline);
    EXPECT_EQ(settings::diarizationClusteringThreshold(store, /*realtime=*/true), r.realtime);
  }
}

TEST(settingsReaders, DiarizationSegmentAndSpeakerCounts) {
  // Zero and negative durations give the default 1.0, and an integer 2 is accepted as 2.0.
  expectReads<double>(keys::diarizationMinSegmentDuration, settings::diarizationMinSegmentDuration,
                      {{"missing", std::nullopt, 1.0},
                       {"zero", Value(0.0), 1.0},
                       {"negative", Value(-1.0), 1.0},
                       {"set", Value(2.5), 2.5},
                       {"integer", integer(2), 2.0}});
  for (auto [key, read] : {std::pair{keys::diarizationMinSpeakers, &settings::diarizationMinSpeakers},
                           std::pair{keys::diarizationMaxSpeakers, &settings::diarizationMaxSpeakers}}) {
    // For speaker counts 0 means automatic, so a missing, negative or text value gives 0 and only
    // a positive count is passed on.
    expectReads<std::int64_t>(key, read,
                              {{"missing", std::nullopt, 0},
                               {"set", integer(3), 3},
                               {"negative is automatic", integer(-2), 0},
                               {"text is missing", text("4"), 0}});
  }
}

// An unknown or differently cased quality reads as "medium", the same as the registered value.
// Clipboard output needs the exact word; other text keeps pasting.
TEST(settingsReaders, ScreenRecordingQualityAndDictationOutput) {
  expectReads<std::string>(keys::screenRecordingQuality, settings::screenRecordingQuality,
                           {{"registered", std::nullopt, "medium"},
                            {"low", text("low"), "low"},
                            {"high", text("high"), "high"},
                            {"unknown", text("ultra"), "medium"},
                            {"capitalised", text("HIGH"), "medium"}},
                           /*registered=*/true);
  expectReads<bool>(keys::dictateOutputMode, settings::dictateOutputIsClipboard,
                    {{"registered", std::nullopt, false},
                     {"clipboard", text("clipboard"), true},
                     {"capitalised", text("Clipboard"), false},
                     {"paste", text("paste"), false}},
                    /*registered=*/true);
}

// The stored text "0.5" hides the registered default inside the store, yet it is no number. To
// return 1.3f for the repetition penalty in that case, the reader must hold the default itself,
// which is why the two have to be kept in step.
TEST(settingsReaders, SinglePrecisionReadersFallBackToTheRegisteredValue) {
  struct Reader {
    std::string_view key;
    float (*read)(const SettingsStore&);
    // A float, as the reader returns, because the comparison is exact: the double 1.3 and the
    // float 1.3f are different numbers.
    float registered;
  };
  const Reader readers[] = {
      {keys::voxtralTemperature, &settings::voxtralTemperature, 0.0f},
      {keys::voxtralRepetitionPenalty, &settings::voxtralRepetitionPenalty, 1.3f},
      {keys::silenceThreshold, &settings::silenceThreshold, 0.008f},
  };
  for (const auto& r : readers) {
    expectReads<float>(r.key, r.read,
                       {{"registered", std::nullopt, r.registered},
                        {"set", Value(0.35), 0.35f},
                        {"integer", integer(2), 2.0f},
                        {"text is missing", text("0.5"), r.registered}},
                       /*registered=*/true);
  }
  // Without registration (a library used on its own) the same defaults apply.
  SettingsStore bare(std::nullopt);
  // The store alone would give 0.0 for a key it does not know, so these values show the readers'
  // own defaults at work.
  EXPECT_EQ(settings::voxtralRepetitionPenalty(bare), 1.3f);
  EXPECT_EQ(settings::silenceThreshold(bare), 0.008f);
}

}  // namespace
}  // namespace mirel::common
