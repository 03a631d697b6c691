// Stored settings are read, not guessed: a value of the wrong kind reads the
// default, a number out of its range the range's nearest end, each said once
// at launch, and the launch never rewrites the user's file.
#include <gtest/gtest.h>

#include <functional>

#include "common/settings_keys.h"
#include "support/temp_env.h"

namespace mirel::common {
namespace {

namespace fs = std::filesystem;
using base::LogCapture;
using base::SettingsStore;
using Value = SettingsStore::Value;
using mirel::test::readFile;
using mirel::test::TempDir;
using mirel::test::writeFile;

// Runs a settings store over a real file and compares the value read, the lines logged and the
// bytes left on disk. Most of the checking is driven by a table whose rows pair a JSON fragment
// with an accessor, the value due and the log line due. The fixture's store reads a file in a
// temporary directory, so a test writes that file first and launches afterwards. Two further tests
// cover a file that does not parse, and how a correction ends once its key is written or removed.
struct Case {
  const char* what;
  const char* stored;  // members of the file's object, beside the migration flag
  // A row brings its own accessor because some keys are read through the settings:: helpers and
  // others through the store's typed getters; wrapping the result in a Value lets one loop compare
  // them.
  std::function<Value(const SettingsStore&)> read;
  Value expected;
  const char* line;  // the one line logged; nullptr: none
};

// The parameter widens a float before the exact comparison: 0.8f becomes about 0.800000012, which
// does not equal 0.8. A row whose accessor yields a float therefore needs its expected value
// written as a float too.
Value asDouble(double d) { return Value(d); }
Value asInteger(std::int64_t i) { return Value(i); }

// Built once, on the first call. A changed reading and a log line do not always go together: a
// stored maxVocabularyLength of 0 reads as 500 with nothing logged. The fraction 9.5 lies above
// the upper end of 1 to 5, so it reads as 5 and not as a rounded 9 or 10.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"wrong kind, registered number", R"("silenceThreshold": "loud")",
       [](const SettingsStore& s) { return asDouble(settings::silenceThreshold(s)); },
       asDouble(static_cast<float>(0.008)),
       R"(Setting silenceThreshold holds "loud" where a number belongs; using 0.008)"},
      {"wrong kind, registered switch", R"("llmEnabled": "no")",
       [](const SettingsStore& s) { return Value(s.boolean(keys::llmEnabled)); }, Value(true),
       R"(Setting llmEnabled holds "no" where a Boolean belongs; using true)"},
      {"wrong kind, registered text", R"("selectedModel": 42)",
       [](const SettingsStore& s) { return Value(s.string(keys::selectedModel).value_or("")); },
       Value(std::string("voxtral")), R"(Setting selectedModel holds 42 where text belongs; using "voxtral")"},
      {"wrong kind, a list", R"("overlayMode": [1, 2])",
       [](const SettingsStore& s) { return Value(s.string(keys::overlayMode).value_or("")); },
       Value(std::string("waveform")), R"(Setting overlayMode holds [1,2] where text belongs; using "waveform")"},
      {"wrong kind, unregistered", R"("maxVocabularyLength": "many")",
       [](const SettingsStore& s) { return asInteger(settings::maxVocabularyLength(s)); }, asInteger(500),
       R"(Setting maxVocabularyLength holds "many" where an integer belongs; using the default)"},
      {"wrong kind, retention: never rather than a default that deletes", R"("sessionRetentionDays": "0")",
       [](const SettingsStore& s) { return asInteger(s.integer(keys::sessionRetentionDays)); }, asInteger(0),
       R"(Setting sessionRetentionDays holds "0" where an integer belongs; using 0)"},
      {"below the range", R"("silenceThreshold": 0.001)",
       [](const SettingsStore& s) { return asDouble(s.doubleValue(keys::silenceThreshold)); }, asDouble(0.005),
       "Setting silenceThreshold holds 0.001, outside 0.005 to 0.1; using 0.005"},
      {"below the range, integer", R"("voxtralRepetitionWindow": 2)",
       [](const SettingsStore& s) { return asInteger(s.integer(keys::voxtralRepetitionWindow)); }, asInteger(5),
       "Setting voxtralRepetitionWindow holds 2, outside 5 to 200; using 5"},
      {"above the range", R"("voxtralTemperature": 2.5)",
       [](const SettingsStore& s) { return asDouble(settings::voxtralTemperature(s)); }, asDouble(0.8f),
       "Setting voxtralTemperature holds 2.5, outside 0.0 to 0.8; using 0.8"},
      {"above the range, unregistered", R"("diarizationMaxSpeakers": 50)",
       [](const SettingsStore& s) { return asInteger(settings::diarizationMaxSpeakers(s)); }, asInteger(10),
       "Setting diarizationMaxSpeakers holds 50, outside 0 to 10; using 10"},
      {"a fraction for an integer", R"("voxtralMaxConsecutiveBigrams": 9.5)",
       [](const SettingsStore& s) { return asInteger(s.integer(keys::voxtralMaxConsecutiveBigrams)); }, asInteger(5),
       "Setting voxtralMaxConsecutiveBigrams holds 9.5, outside 1 to 5; using 5"},
      {"the key's own spelling of unset", R"("maxVocabularyLength": 0)",
       [](const SettingsStore& s) { return asInteger(settings::maxVocabularyLength(s)); }, asInteger(500), nullptr},
      {"a choice outside the list keeps its reader's rule", R"("screenRecordingFrameRate": 45)",
       [](const SettingsStore& s) { return asInteger(s.integer(keys::screenRecordingFrameRate)); }, asInteger(45),
       nullptr},
      {"a usable value", R"("silenceThreshold": 0.02)",
       [](const SettingsStore& s) { return asDouble(s.doubleValue(keys::silenceThreshold)); }, asDouble(0.02), nullptr},
      {"a key this version does not know", R"("someFutureKey": "x")",
       [](const SettingsStore& s) { return Value(s.string("someFutureKey").value_or("")); }, Value(std::string("x")),
       "Setting someFutureKey is not one this version reads; kept as it is"},
  };
  return table;
}

class SettingsValidation : public testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "settings.json"; }
  // One launch: a store over the file, registration run twice as the
  // application's start does.
  std::unique_ptr<SettingsStore> launch() {
    auto store = std::make_unique<SettingsStore>(file());
    // The second call must add no log line, since the table test expects a count of exactly one
    // after both.
    registerDefaultSettings(*store);
    registerDefaultSettings(*store);
    return store;
  }
  // Counts by category, whatever the text, so that a line nobody expected is noticed as well.
  std::size_t settingsLines(const LogCapture& logs) const { return logs.messages("Settings").size(); }

  TempDir dir_;
};

TEST_F(SettingsValidation, EachStoredValueReadsRightLogsOnceAndTheFileStaysAsItWas) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    // Spacing a program would not write: any rewrite shows.
    const std::string bytes = std::string("{\n    \"silenceGateMigrated_v1\" : true,\n    ") + c.stored + "\n}\n";
    writeFile(file(), bytes);
    // The capture has to exist before the launch, because the corrections are logged during it.
    LogCapture logs;
    auto store = launch();
    // Reading comes before the counting, so an accessor that logged the correction again would
    // fail the counts below.
    EXPECT_EQ(c.read(*store), c.expected);
    if (c.line) {
      EXPECT_EQ(logs.count(c.line), 1u) << ::testing::PrintToString(logs.messages("Settings"));
      // The count above matches the exact text; this one rules out a second, differently worded
      // line beside it.
      EXPECT_EQ(settingsLines(logs), 1u) << ::testing::PrintToString(logs.messages("Settings"));
    } else {
      EXPECT_EQ(settingsLines(logs), 0u) << ::testing::PrintToString(logs.messages("Settings"));
    }
    EXPECT_EQ(readFile(file()), bytes);
  }
}

TEST_F(SettingsValidation, AnUnparsableFileIsKeptAsideAndEverythingReadsItsDefault) {
  // The object is cut off after a comma. Its one value, 0.02, would be usable by itself, so
  // reading 0.008 below shows that nothing is salvaged from a broken file.
  const std::string bytes = "{\"silenceThreshold\": 0.02,";
  writeFile(file(), bytes);
  LogCapture logs;
  auto store = launch();
  EXPECT_FLOAT_EQ(settings::silenceThreshold(*store), 0.008f);
  EXPECT_EQ(store->string(keys::selectedModel), "voxtral");
  EXPECT_EQ(logs.countContaining("cannot be parsed; kept as"), 1u);
  EXPECT_EQ(readFile(fs::path(file().string() + ".bad")), bytes);
  // The message about parsing was counted above, yet none is found here: it is logged under a
  // category other than "Settings".
  EXPECT_EQ(settingsLines(logs), 0u);
}

TEST_F(SettingsValidation, WritingTheKeyEndsTheCorrectionAndAFreshAccountLogsNothing) {
  writeFile(file(), R"({"silenceGateMigrated_v1": true, "silenceThreshold": "loud", "voxtralTemperature": 2.5})");
  auto store = launch();
  EXPECT_FLOAT_EQ(settings::voxtralTemperature(*store), 0.8f);
  // 0.3 lies inside 0.0 to 0.8. Were the launch's correction still in force, the next read would
  // give 0.8 instead.
  store->setDouble(keys::voxtralTemperature, 0.3);
  EXPECT_DOUBLE_EQ(store->doubleValue(keys::voxtralTemperature), 0.3);
  // Removal is the other way out of a correction: the key is then unset and reads its registered
  // default.
  store->remove(keys::silenceThreshold);
  EXPECT_DOUBLE_EQ(store->doubleValue(keys::silenceThreshold), 0.008);
  EXPECT_NE(readFile(file()).find("0.3"), std::string::npos);

  fs::remove(file());
  // Started only now, so the two corrections logged by the first launch stay out of the count.
  LogCapture logs;
  auto fresh = launch();
  EXPECT_EQ(settingsLines(logs), 0u);
}

}  // namespace
}  // namespace mirel::common
