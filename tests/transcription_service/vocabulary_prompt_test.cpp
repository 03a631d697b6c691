/*
 * Follows the custom vocabulary from the stored settings to the prompt given to Whisper. Reading
 * the settings brings length and temperature into range and cuts the text to that length; the
 * prompt builder then turns its lines into one comma-separated text, and configureVocabulary hands
 * the settings to the engine if it is the Whisper one. Each store starts empty, so a value that is
 * not set shows the default.
 */
#include "transcription/vocabulary_prompt.h"

#include <gtest/gtest.h>

#include "common/settings_keys.h"
#include "transcription/whisper_service.h"

namespace mirel::transcription {
namespace {

namespace keys = common::keys;

// Zero and negative lengths count as not set and give 500. Positive ones are moved into 100 to
// 1000, so 50 becomes 100 while -5 becomes 500.
TEST(VocabularySettingsTest, LengthIsDefaultedAndClamped) {
  struct Case {
    std::optional<std::int64_t> stored;
    std::int64_t length;
  };
  const Case cases[] = {{std::nullopt, 500}, {0, 500}, {-5, 500}, {50, 100}, {100, 100},
                        {250, 250},          {1000, 1000}, {5000, 1000}};
  for (const auto& c : cases) {
    base::SettingsStore settings(std::nullopt);
    if (c.stored) settings.setInteger(keys::maxVocabularyLength, *c.stored);
    // The -999 only labels the case without a stored value in a failure message.
    EXPECT_EQ(readVocabularySettings(settings).maxLength, c.length) << (c.stored ? *c.stored : -999);
  }
}

// Unlike the length, a negative temperature is moved to the nearest bound, 0, which is also the
// default.
TEST(VocabularySettingsTest, TemperatureIsClampedToHalf) {
  struct Case {
    std::optional<double> stored;
    float temperature;
  };
  const Case cases[] = {{std::nullopt, 0.0f}, {0.7, 0.5f}, {-1.0, 0.0f}, {0.25, 0.25f}, {0.5, 0.5f}};
  for (const auto& c : cases) {
    base::SettingsStore settings(std::nullopt);
    if (c.stored) settings.setDouble(keys::vocabularyTemperature, *c.stored);
    EXPECT_FLOAT_EQ(readVocabularySettings(settings).temperature, c.temperature);
  }
}

// Length is counted in what a reader sees as one character, not in bytes or code points. The
// family is five code points and 18 bytes but counts as one, and cutting inside it would leave a
// different picture or broken text.
TEST(VocabularySettingsTest, TheWholeTextIsCutToUserPerceivedCharacters) {
  const std::string accented = "e\xCC\x81";                               // e + combining acute
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // man ZWJ woman ZWJ girl
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";             // regional indicators D E
  const std::string crlf = "\r\n";
  struct Case {
    std::string text;
    std::size_t count;
    std::string cut;
  };
  // Cutting 120 letters, an accented one and "b" to 120 drops the accented letter whole, not just
  // its accent. Six regional indicators in a row pair up from the left, so two characters are the
  // first four.
  const std::vector<Case> cases = {
      {"Alpha\nBeta", 8, "Alpha\nBe"},  // may end inside a term
      {std::string(120, 'a') + accented, 121, std::string(120, 'a') + accented},
      {std::string(120, 'a') + accented + "b", 120, std::string(120, 'a')},
      {"ab" + family + "cd", 3, "ab" + family},
      {flag + flag + flag, 2, flag + flag},
      {"a" + crlf + "b", 2, "a" + crlf},
      {"short", 100, "short"},
      {"", 5, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firstCharacters(c.text, c.count), c.cut) << c.text;
  }

  // The same cut through the settings: 99 letters and one accented character make 100, although
  // they take 102 bytes.
  base::SettingsStore settings(std::nullopt);
  settings.setInteger(keys::maxVocabularyLength, 100);
  std::string text;
  for (int i = 0; i < 99; ++i) text += "x";
  text += accented + accented;  // characters 100 and 101
  settings.setString(keys::vocabularyPrompt, text);
  EXPECT_EQ(readVocabularySettings(settings).prompt, std::string(99, 'x') + accented);
  settings.remove(keys::vocabularyPrompt);
  EXPECT_EQ(readVocabularySettings(settings).prompt, "");
}

// Every result begins with a space, even for an empty vocabulary. Blank lines yield no term, all
// three line endings separate, and spaces inside a term are kept.
TEST(VocabularyPromptTest, TermsAreTrimmedAndJoined) {
  struct Case {
    std::string vocabulary;
    std::string text;
  };
  const Case cases[] = {
      {"Alpha\n  Beta  \n", " Alpha, Beta"},
      {"Alpha\n  Beta  \n\n", " Alpha, Beta"},
      {"\tKubernetes\t\r\nPostgreSQL\rgRPC", " Kubernetes, PostgreSQL, gRPC"},
      {"\xC2\xA0Z\xC3\xBCrich\xE2\x80\x83\n", " Z\xC3\xBCrich"},  // no-break and em space
      {"New York\nSan  Francisco", " New York, San  Francisco"},
      {"only", " only"},
      {"\n \n\t", " "},
      {"", " "},
  };
  for (const auto& c : cases) EXPECT_EQ(vocabularyPromptText(c.vocabulary), c.text) << c.vocabulary;
}

// An engine that is not the Whisper adapter and has no vocabulary to set.
class StubEngine final : public TranscriptionEngine {
 public:
  void ensureModelLoaded(std::stop_token) override {}
  void unloadModel() override {}
  std::string transcribe(std::span<const float>) override { return {}; }
  void setLanguage(const std::string&) override {}
  void setPartialResultCallback(PartialResultCallback) override {}
};

TEST(VocabularyPromptTest, ConfigurationReachesOnlyTheWhisperAdapter) {
  base::SettingsStore settings(std::nullopt);
  settings.setInteger(keys::maxVocabularyLength, 5000);
  settings.setDouble(keys::vocabularyTemperature, 0.7);
  settings.setString(keys::vocabularyPrompt, "Alpha\nBeta");
  // The service is given a pointer to the settings, so they are declared first and outlive it.
  WhisperService::Dependencies dependencies;
  dependencies.settings = &settings;
  WhisperService whisper(std::nullopt, dependencies);
  configureVocabulary(whisper, settings);
  // The out-of-range length 5000 and temperature 0.7 arrive already limited to 1000 and 0.5.
  EXPECT_EQ(whisper.vocabulary(), (VocabularySettings{1000, "Alpha\nBeta", 0.5f}));
  EXPECT_EQ(whisper.promptText(), " Alpha, Beta");

  StubEngine other;
  configureVocabulary(other, settings);  // nothing to set, nothing thrown
}

}  // namespace
}  // namespace mirel::transcription
