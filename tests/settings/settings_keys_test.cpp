/*
 * Follows the settings through application launches: which defaults are registered, what is
 * logged, and how a one-time migration lowers old silence gate values. A test first writes the
 * file an earlier run would have left, then calls launch(), which opens a new store over that file
 * and registers the defaults. State passes from one launch to the next through the file alone, so
 * values in memory can't hide a write that never happened. The migration leaves a flag in the same
 * file, and that flag decides whether a later launch migrates again.
 */
#include "common/settings_keys.h"

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace mirel::common {
namespace {

namespace fs = std::filesystem;
using base::LogCapture;
using base::LogLevel;
using base::SettingsStore;
using json = nlohmann::json;
using Value = SettingsStore::Value;
using mirel::test::readFile;
using mirel::test::TempDir;

// Names std::string outright, so the value's kind is text and does not hang on how a char pointer
// converts.
Value text(const char* s) { return Value(std::string(s)); }
// The parameter widens plain literals such as 30 to 64 bits, so the expected kind is the store's
// integer and not a double.
Value integer(std::int64_t i) { return Value(i); }

// Every registered key with the exact kind and value a fresh account reads.
const std::pair<std::string_view, Value> kRegistered[] = {
    {keys::selectedModel, text("voxtral")},
    {keys::hotkeyDisplay, text("\u2303\u2325 Space")},
    {keys::vocabularyPrompt, text("")},
    {keys::selectedLanguage, text("auto")},
    {keys::sessionRetentionDays, integer(30)},
    {keys::screenRecordingEnabled, Value(false)},
    {keys::screenRecordingFrameRate, integer(30)},
    {keys::screenRecordingQuality, text("medium")},
    {keys::screenshotSeriesEnabled, Value(false)},
    {keys::screenshotInterval, integer(30)},
    {keys::speakerDetectionEnabled, Value(true)},
    {keys::llmEnabled, Value(true)},
    {keys::llmProvider, text("builtin")},
    {keys::llmModel, text("qwen3")},
    {keys::externalLLMURL, text("http://localhost:11434")},
    {keys::externalLLMModel, text("")},
    {keys::autoGenerateTitle, Value(true)},
    {keys::autoGenerateSummary, Value(true)},
    {keys::summaryDetailLevel, text("basic")},
    {keys::summaryLanguage, text("auto")},
    {keys::overlayMode, text("waveform")},
    {keys::voxtralTemperature, Value(0.0)},
    {keys::voxtralRepetitionPenalty, Value(1.3)},
    {keys::voxtralRepetitionWindow, integer(30)},
    {keys::voxtralMaxConsecutiveBigrams, integer(2)},
    {keys::silenceGateEnabled, Value(true)},
    {keys::silenceThreshold, Value(0.008)},
    {keys::minimumSpeechDuration, Value(0.15)},
    {keys::largeRoomModeEnabled, Value(false)},
    {keys::hallucinationFilterEnabled, Value(true)},
    {keys::saveSessionAudio, Value(true)},
    {keys::dictateEnabled, Value(true)},
    {keys::dictateHotkeyDisplay, text("\u2318\u2325 Space")},
    {keys::dictateOutputMode, text("paste")},
    {keys::stealthModeEnabled, Value(false)},
};

// Keys whose readers bring their own fallback: registration must leave them alone.
const std::string_view kUnregistered[] = {
    keys::vocabularyTemperature,  keys::maxVocabularyLength,  keys::diarizationClusteringThreshold,
    keys::diarizationMinSpeakers, keys::diarizationMaxSpeakers, keys::diarizationMinSegmentDuration,
    keys::autoGenerateTags,       keys::autoGenerateSentiment, keys::combinedSystemPrompt,
    keys::combinedUserPrompt,     keys::titleSystemPrompt,     keys::titleUserPrompt,
    keys::summarySystemPrompt,    keys::summaryUserPrompt,     keys::tagsSystemPrompt,
    keys::tagsUserPrompt,         keys::audioSource,           keys::voxtralDelayTokens,
    keys::sentimentSystemPrompt,  keys::sentimentUserPrompt,
};

// googletest builds a new fixture object for each test, so each one starts with its own folder and
// no settings file in it.
class settingsKeys : public testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "Mirel" / "settings.json"; }
  json fileJson() const { return json::parse(readFile(file())); }
  // One launch: a new store over the same file, then registration.
  std::unique_ptr<SettingsStore> launch() {
    // The caller owns the store, so a test can end one launch by dropping or resetting the pointer
    // before it starts the next.
    auto store = std::make_unique<SettingsStore>(file());
    registerDefaultSettings(*store);
    return store;
  }
  // The state an earlier version left behind, written before any launch.
  void storeBeforeLaunch(std::string_view key, Value value) {
    // The store is a temporary that is gone at the end of this statement. What a later launch sees
    // of the value must have come from the file.
    SettingsStore(file()).set(key, std::move(value));
  }

  TempDir dir_;
};

TEST_F(settingsKeys, FreshAccountReadsEveryRegisteredValue) {
  // Guards the table itself. The loop below can only check keys that are listed, so a row dropped
  // by accident would otherwise go unnoticed; adding a row means raising this number.
  ASSERT_EQ(std::size(kRegistered), 35u);
  auto store = launch();
  for (const auto& [key, expected] : kRegistered) {
    SCOPED_TRACE(std::string(key));
    EXPECT_EQ(store->object(key), expected);
    // The value is readable but not stored: it comes from the registered defaults, which stay in
    // memory.
    EXPECT_FALSE(store->hasStoredValue(key));
  }
  // hasValue() also counts registered defaults, so false means that the key is neither stored nor
  // registered.
  for (auto key : kUnregistered) EXPECT_FALSE(store->hasValue(key)) << key;
  // Only the migration flag reaches the file.
  EXPECT_EQ(fileJson(), json({{"silenceGateMigrated_v1", true}}));
}

TEST_F(settingsKeys, FreshAccountMigrationChangesNothingAndLogsTheLaunch) {
  // The identifier is set through a free function and not on the store, so it is cleared here to
  // get the "unknown" line whatever ran before.
  base::setBundleIdentifier(std::nullopt);
  // Has to exist before launch(), as the lines of interest are written during registration.
  LogCapture cap;
  auto store = launch();
  EXPECT_EQ(cap.countContaining("Migration:"), 0u);
  EXPECT_TRUE(store->boolean(keys::silenceGateMigrated_v1));

  std::vector<std::pair<LogLevel, std::string>> lines;
  for (const auto& r : cap.records())
    if (r.category == "AppDelegate") lines.emplace_back(r.level, r.message);
  using Lines = std::vector<std::pair<LogLevel, std::string>>;
  // Compares the whole list, so the order, the levels and the absence of further lines in this
  // category are checked together.
  EXPECT_EQ(lines, (Lines{{LogLevel::info, "App bundle identifier: unknown"},
                          {LogLevel::info, "Registered default settings"},
                          {LogLevel::debug, "Current llmEnabled value: true"}}));
}

TEST_F(settingsKeys, LaunchLogsTheBundleIdentifierAndTheCurrentLlmSwitch) {
  base::setBundleIdentifier("com.velkor.mirel");
  // The registered default is true. Storing false shows that the log line reports the value in
  // force and not the default.
  storeBeforeLaunch(keys::llmEnabled, Value(false));
  LogCapture cap;
  launch();
  // Cleared before the checks, so that the name does not carry over into other tests.
  base::setBundleIdentifier(std::nullopt);
  EXPECT_EQ(cap.count("App bundle identifier: com.velkor.mirel"), 1u);
  EXPECT_EQ(cap.count("Current llmEnabled value: false"), 1u);
}

TEST_F(settingsKeys, StoredValuesWinOverRegisteredOnes) {
  // As the GPU check leaves them when it finds no usable device.
  storeBeforeLaunch(keys::llmEnabled, Value(false));
  storeBeforeLaunch(keys::selectedModel, text("base"));
  auto store = launch();
  EXPECT_FALSE(store->boolean(keys::llmEnabled));
  EXPECT_EQ(store->string(keys::selectedModel), "base");
  EXPECT_EQ(fileJson(), json({{"llmEnabled", false}, {"selectedModel", "base"}, {"silenceGateMigrated_v1", true}}));

  store->setString(keys::overlayMode, "transcription");
  // Ends the first launch, so the value read next comes from a store that had to load it from the
  // file.
  store.reset();
  EXPECT_EQ(launch()->string(keys::overlayMode), "transcription");
}

// Each row gives the values stored before launch, the values read after it, and the migration
// lines expected. A threshold of 0.015 or more is reset and 0.014 stays; a minimum speech duration
// of 0.3 is reset and 0.25 stays. An empty optional means that nothing was stored for that key, so
// there is nothing to migrate.
TEST_F(settingsKeys, MigrationLowersOnlyTooHighSilenceGateValues) {
  struct Case {
    const char* what;
    std::optional<Value> threshold, minimumSpeech;
    double expectThreshold, expectMinimumSpeech;
    std::vector<std::string> logLines;
  };
  // The migrated threshold is a float widened to double, about 0.00800000038, and the checks below
  // compare exactly. Rows without a stored threshold expect the plain 0.008 of the registered
  // default instead.
  const double migrated = static_cast<double>(0.008f);
  const Case cases[] = {
      {"0.02 is reset", Value(0.02), std::nullopt, migrated, 0.15,
       {"Migration: reset silenceThreshold from 0.020000 to 0.008"}},
      {"0.015 is reset", Value(0.015), std::nullopt, migrated, 0.15,
       {"Migration: reset silenceThreshold from 0.015000 to 0.008"}},
      // Just below 0.015 as a double, but 0.015 once read in single precision.
      {"compared in single precision", Value(0.0149999999), std::nullopt, migrated, 0.15,
       {"Migration: reset silenceThreshold from 0.015000 to 0.008"}},
      {"a stored float 0.015 is reset", Value(static_cast<double>(0.015f)), std::nullopt, migrated, 0.15,
       {"Migration: reset silenceThreshold from 0.015000 to 0.008"}},
      {"0.014 stays", Value(0.014), std::nullopt, 0.014, 0.15, {}},
      {"0.01 stays", Value(0.01), std::nullopt, 0.01, 0.15, {}},
      {"an integer 1 is reset", Value(std::int64_t{1}), std::nullopt, migrated, 0.15,
       {"Migration: reset silenceThreshold from 1.000000 to 0.008"}},
      {"0.3 is reset", std::nullopt, Value(0.3), 0.008, 0.15,
       {"Migration: reset minimumSpeechDuration from 0.300000 to 0.15"}},
      {"0.25 stays", std::nullopt, Value(0.25), 0.008, 0.25, {}},
      {"both reset", Value(0.05), Value(0.5), migrated, 0.15,
       {"Migration: reset silenceThreshold from 0.050000 to 0.008",
        "Migration: reset minimumSpeechDuration from 0.500000 to 0.15"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The file of the previous row holds the migration flag. Left in place, it would stop the
    // migration for every row after the first.
    fs::remove(file());
    if (c.threshold) storeBeforeLaunch(keys::silenceThreshold, *c.threshold);
    if (c.minimumSpeech) storeBeforeLaunch(keys::minimumSpeechDuration, *c.minimumSpeech);

    LogCapture cap;
    auto store = launch();
    EXPECT_EQ(store->doubleValue(keys::silenceThreshold), c.expectThreshold);
    EXPECT_EQ(store->doubleValue(keys::minimumSpeechDuration), c.expectMinimumSpeech);
    EXPECT_TRUE(store->boolean(keys::silenceGateMigrated_v1));
    // Three lines come with every launch: the identifier, the registration and the llmEnabled
    // value. "both reset" adds two more, so five are expected, and a row that changes nothing
    // expects three.
    EXPECT_EQ(cap.messages("AppDelegate").size(), 3u + c.logLines.size());
    for (const auto& line : c.logLines) EXPECT_EQ(cap.count(line), 1u) << line;

    // The reset values are what the next launch reads from the file.
    SettingsStore reopened(file());
    // This store has no registered defaults, so a threshold that was never stored reads 0.0 here
    // and not 0.008. That shows the default was not written to the file.
    EXPECT_EQ(reopened.doubleValue(keys::silenceThreshold), c.threshold ? c.expectThreshold : 0.0);
  }
}

TEST_F(settingsKeys, MigrationRunsOncePerStore) {
  storeBeforeLaunch(keys::silenceThreshold, Value(0.02));
  // The launch itself lowers 0.02 and sets the flag. The 0.05 written afterwards is a user's own
  // choice, high enough to be reset if the migration ran again.
  launch()->setDouble(keys::silenceThreshold, 0.05);

  LogCapture cap;
  auto store = launch();
  EXPECT_EQ(store->doubleValue(keys::silenceThreshold), 0.05);
  EXPECT_EQ(cap.countContaining("Migration:"), 0u);

  // A flag already set by an earlier version also stops it.
  fs::remove(file());
  // Removing the file also removed the flag, so it is stored again by hand. The 0.6 stored next
  // lies above the 0.3 that is known to be reset, and has to stay as it is.
  storeBeforeLaunch(keys::silenceGateMigrated_v1, Value(true));
  storeBeforeLaunch(keys::minimumSpeechDuration, Value(0.6));
  EXPECT_EQ(launch()->doubleValue(keys::minimumSpeechDuration), 0.6);
  EXPECT_EQ(cap.countContaining("Migration:"), 0u);
}

}  // namespace
}  // namespace mirel::common
