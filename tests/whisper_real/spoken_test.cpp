// Whisper tiny.en with its real weights hears espeak-ng speech: through the
// adapter with the application's decoding options, and through the engine
// for what the adapter does not show (tokens, fallbacks, segment times).
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "spoken_set.h"
#include "transcription/hallucination_filter.h"
#include "transcription/whisper_pipeline.h"
#include "whisper/pipeline.h"
#include "whisper_fixture.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;
using transcription::WhisperService;

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The converted folder as the catalogue's "base", linked, not copied.
class SpokenThroughAdapter : public transcription::testing_support::WhisperFixture {
 protected:
  // Runs before each test. The model files are linked in before the service is made, and the
  // service is given the loader for real pipelines.
  void SetUp() override {
    const fs::path base = whisperModels() / "base";
    fs::create_directories(base);
    // create_symlink throws if the link already exists, so the base folder must start without
    // these names in every test.
    for (const char* name : {"config.json", "model.safetensors", "tokenizer.json"})
      fs::create_symlink(realTinyEnglishWhisper() / name, base / name);
    service_ = makeService(std::nullopt, transcription::loadWhisperPipeline);
  }
  // Runs the service on the pool and waits for the text. The task holds the samples by reference,
  // so this call must not return before the task ends.
  std::string transcribe(const std::vector<float>& samples) {
    return await(onPool([this, &samples] { return service_->transcribe(samples); }));
  }
  std::shared_ptr<WhisperService> service_;
};

// Edits and words are summed over the whole set before dividing, so a long sentence weighs more
// than a short one. With one normalised word per written word the set has 45, so 6 edits pass
// (0.133) and 7 fail (0.156).
TEST_F(SpokenThroughAdapter, WordErrorRateOfTheSpokenSetAndNoTextFromNonSpeech) {
  std::size_t edits = 0, words = 0;
  for (const auto& sentence : spokenSet()) {
    const auto reference = normalisedWords(sentence.text);
    const std::string text = transcribe(speak(sentence.text));
    const auto heard = normalisedWords(text);
    const std::size_t e = wordEdits(reference, heard);
    std::cout << e << " edits: \"" << joined(reference) << "\" -> \"" << text << "\"\n";
    edits += e;
    words += reference.size();
    EXPECT_FALSE(transcription::HallucinationFilter::isHallucination(text)) << text;
  }
  const double wer = static_cast<double>(edits) / static_cast<double>(words);
  // Puts the rate in the test report, so drift shows even while the limit below still holds.
  RecordProperty("word_error_rate", std::to_string(wer));
  EXPECT_LE(wer, 0.15) << edits << " edits over " << words << " words";

  for (const auto& clip : nonSpeechClips()) EXPECT_EQ(transcribe(clip.samples), "") << clip.name;
  EXPECT_EQ(service_->loadedModelId(), "base");
}

class SpokenThroughEngine : public testing::Test {
 protected:
  // Loads the weights once for the suite. release() hands ownership to the static raw pointer,
  // which TearDownTestSuite must delete.
  static void SetUpTestSuite() { pipeline_ = whisper::Pipeline::load(realTinyEnglishWhisper()).release(); }
  static void TearDownTestSuite() {
    delete pipeline_;
    pipeline_ = nullptr;
  }
  // Decodes with the service's own options and copies out the first result, so the returned list
  // must not be empty.
  static whisper::TranscriptionResult transcribe(const std::vector<float>& samples) {
    return pipeline_->transcribe(samples, WhisperService::decodingOptions("auto")).front();
  }
  static whisper::Pipeline* pipeline_;
};
whisper::Pipeline* SpokenThroughEngine::pipeline_ = nullptr;

TEST_F(SpokenThroughEngine, SentencesWithoutPausesKeepTheirTokens) {
  for (const auto& sentence : spokenSet()) {
    const auto result = transcribe(speak(sentence.text));
    // Guards the index below; a failure here ends the test and skips the remaining sentences.
    ASSERT_EQ(result.segments.size(), 1u) << sentence.text << " -> " << result.text;
    // The ids include timestamps, so a moved segment end fails even when the words are the same.
    EXPECT_EQ(result.segments[0].tokens, sentence.tokens) << sentence.text << " -> " << result.text;
    EXPECT_EQ(result.timings.fallbacks, 0) << sentence.text;
  }
}

TEST_F(SpokenThroughEngine, LeadingPauseKeepsGreedyTextAndStartsAtTheSpeech) {
  struct Case {
    double pause;
    const char* text;
  };
  // Every pause is longer than the 1.0 s tolerance on the start. For 2.0 the first segment must
  // start between 1.0 and 3.0, so a start at 0 fails.
  const Case cases[] = {{2.0, "Please send the meeting notes to everyone before lunch."},
                        {3.0, "Can you hear me clearly on this call?"},
                        {5.0, "Please send the meeting notes to everyone before lunch."},
                        {10.0, "Can you hear me clearly on this call?"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pause) + " s before \"" + c.text + "\"");
    const auto result = transcribe(withSilence(c.pause, speak(c.text), 1.0));
    EXPECT_EQ(result.timings.fallbacks, 0);
    ASSERT_FALSE(result.segments.empty()) << result.text;
    for (const auto& s : result.segments) EXPECT_EQ(s.temperature, 0.0f) << s.text;
    EXPECT_NEAR(result.segments.front().start, c.pause, 1.0);
    // Each expected word need only appear somewhere: extra words, order and repeats are not
    // checked.
    const auto heard = normalisedWords(result.text);
    for (const auto& word : normalisedWords(c.text))
      EXPECT_NE(std::find(heard.begin(), heard.end(), word), heard.end()) << "missing \"" << word << "\" in " << result.text;
  }
}

TEST_F(SpokenThroughEngine, SoundsGiveNoSegmentAndSpeechBesideThemKeepsItsWords) {
  for (const auto& clip : nonSpeechClips()) {
    const auto result = transcribe(clip.samples);
    EXPECT_TRUE(result.segments.empty()) << clip.name << ": " << result.text;
    EXPECT_EQ(result.text, "") << clip.name;
  }
  // A sentence, then the tone: whatever the tone is called, the words stay.
  const char* text = "Turn left at the next corner and walk two blocks.";
  std::vector<float> samples = speak(text);
  // Relies on the tone being the last clip in the list; a clip added after it would change what
  // follows the sentence.
  const auto tone = nonSpeechClips().back().samples;
  samples.insert(samples.end(), tone.begin(), tone.end());
  const auto result = transcribe(samples);
  const auto heard = normalisedWords(result.text);
  for (const auto& word : normalisedWords(text))
    EXPECT_NE(std::find(heard.begin(), heard.end(), word), heard.end()) << "missing \"" << word << "\" in " << result.text;
}

}  // namespace
}  // namespace mirel::test
