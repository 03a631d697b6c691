/*
 * Tests the pipeline that turns audio windows into word ids and then into punctuated text, with
 * model folders in a temporary directory and a scripted runtime in place of Core ML. The decoder
 * is run alone on hand-made frames, then compared with a plain double-precision loop. Loading,
 * window and punctuation tests go through loadPipeline. Its models take their answers from the
 * script object the fixture shares with them, so tokens and classes can still be scripted after
 * the pipeline is built. Array layouts and half-float conversion are tested apart from the
 * fixture.
 */
#include "transcription/embedding_gemma/embedding_gemma_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <variant>
#include <bit>

#include "eg_fixtures.h"
#include "platform/coreml/float16.h"
#include "transcription/transcription_engine_error.h"

namespace mirel::transcription {
namespace {

namespace fs = std::filesystem;
using namespace eg_test;

// Turns a throw into a string for EXPECT_EQ. A normal return gives "no failure", which equals none
// of the expected messages; an exception not derived from std::exception passes through.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

// One frame's inputs: 16 candidate blocks, a query, a blank score.
struct Frame {
  // Block b stands for the four ids 4b to 4b + 3, so block 10 offers 40 to 43. All 16 slots name
  // that block until a test changes them.
  std::vector<float> bidx = std::vector<float>(16, 10.0f);
  std::vector<float> vec = std::vector<float>(768, 0.0f);
  float blank = -100.0f;
};

// One model folder for the suite: the full-size table is sparse, its used rows
// written once.
class PipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    writeModelFolder(folder(), {}, {40, 41, 42, 43, 229456, kNasaId, kParisId, 100, 101, 102, 103, 104});
    table_ = new EmbeddingTable(folder() / "word_unit_f16.bin");
  }
  static void TearDownTestSuite() {
    delete table_;
    delete dir_;
  }
  static fs::path folder() { return dir_->path() / "model"; }

  std::shared_ptr<TokenScript> script_ = std::make_shared<TokenScript>();
  FakeRuntime runtime_;
  void SetUp() override { installScriptedModels(runtime_, script_); }

  // Lays the frames end to end: 16 block numbers, 768 query values and one blank score for each.
  // The threshold is scale times best score plus bias, so the default calibration leaves it equal
  // to the score.
  std::vector<int> decode(const std::vector<Frame>& frames, EmbeddingGemmaCalibration calibration = {1, 0}) {
    std::vector<float> bidx, vec, blank;
    for (const auto& f : frames) {
      bidx.insert(bidx.end(), f.bidx.begin(), f.bidx.end());
      vec.insert(vec.end(), f.vec.begin(), f.vec.end());
      blank.push_back(f.blank);
    }
    return decodeWords(table_->values(), static_cast<int>(frames.size()), bidx, vec, blank, calibration);
  }

  static test::TempDir* dir_;
  static EmbeddingTable* table_;
};
test::TempDir* PipelineTest::dir_ = nullptr;
EmbeddingTable* PipelineTest::table_ = nullptr;

// With a single 1.0 in the query, a row's score is its value at that dimension, which makes the
// winner easy to work out.
Frame query(int dimension) {
  Frame f;
  f.vec[static_cast<std::size_t>(dimension)] = 1.0f;
  return f;
}

TEST_F(PipelineTest, CandidateAndBlankEdgeCases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(Frame&)> change;
    EmbeddingGemmaCalibration calibration;
    std::variant<int, std::string> expected;
  };
  // The blank wins a tie with the threshold: under {2, 0.5} a best score of 1.0 gives 2 * 1.0 +
  // 0.5 = 2.5, so a blank of 2.5 yields -1 while 2.499 leaves word 42. Block 57,364 is the last
  // valid one, as 57,364 * 4 = 229,456. One bad slot among the 16 fails the frame. A NaN in the
  // query spoils a score even where the row holds zero, because NaN times zero is NaN.
  const Case cases[] = {
      {"block 10 points at its third word", [](Frame&) {}, {1, 0}, 42},
      {"-0 counts as block 0", [](Frame& f) { f.bidx.assign(16, -0.0f); }, {1, 0}, 0},
      {"block 57,365", [](Frame& f) { f.bidx[3] = 57365.0f; }, {1, 0},
       "Transcription failed: Invalid EG2 vocabulary candidate"},
      {"block -1", [](Frame& f) { f.bidx[15] = -1.0f; }, {1, 0}, "Transcription failed: Invalid EG2 vocabulary candidate"},
      {"block 3.5", [](Frame& f) { f.bidx[0] = 3.5f; }, {1, 0}, "Transcription failed: Invalid EG2 vocabulary candidate"},
      {"block NaN", [nan](Frame& f) { f.bidx[7] = nan; }, {1, 0}, "Transcription failed: Invalid EG2 vocabulary candidate"},
      // Ids 229,457 to 229,459 lie past the vocabulary: only 229,456 is scored.
      {"last block", [](Frame& f) { f.bidx.assign(16, 57364.0f); }, {1, 0}, 229456},
      {"blank equal to the threshold", [](Frame& f) { f.blank = 2.5f; }, {2, 0.5f}, -1},
      {"blank just under the threshold", [](Frame& f) { f.blank = 2.499f; }, {2, 0.5f}, 42},
      {"blank NaN", [nan](Frame& f) { f.blank = nan; }, {1, 0}, "Transcription failed: Invalid EG2 decoder output"},
      {"query NaN", [nan](Frame& f) { f.vec[0] = nan; }, {1, 0}, "Transcription failed: Non-finite EG2 score"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f = query(2);
    c.change(f);
    if (const auto* token = std::get_if<int>(&c.expected)) {
      EXPECT_EQ(decode({f}, c.calibration), std::vector<int>{*token});
    } else {
      EXPECT_EQ(failure([&] { decode({f}, c.calibration); }), std::get<std::string>(c.expected));
    }
  }
}

TEST_F(PipelineTest, TheEarliestBestCandidateWinsAcrossBlocks) {
  // Blocks 10 (ids 40-43) and 25 (100-103) both hold a row with 1.0 at
  // dimension 0: a tie, so the earlier slot's id wins.
  Frame f = query(0);
  // Slot 0 decides here. With block 25 first, id 100 is met before 40 at the same score of 1.0;
  // swapping the blocks gives 40. A lower id has no advantage of its own.
  f.bidx.assign(16, 10.0f);
  f.bidx[0] = 25.0f;
  EXPECT_EQ(decode({f}), std::vector<int>{100});
  f.bidx.assign(16, 25.0f);
  f.bidx[0] = 10.0f;
  EXPECT_EQ(decode({f}), std::vector<int>{40});
  // Sixteen copies of one block: one of its four ids, or blank.
  f = query(3);
  EXPECT_EQ(decode({f}), std::vector<int>{43});
  f.blank = 1.0f;
  EXPECT_EQ(decode({f}), std::vector<int>{-1});
}

TEST(DecodeWordsTest, ScoresMatchANaiveDoubleLoop) {
  // A small random table: the threshold is put just either side of the best
  // naive score, so the token flips exactly when the program's score agrees.
  constexpr std::size_t rows = 400;
  std::mt19937 rng(27);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  std::vector<std::uint16_t> table(rows * 768);
  for (auto& h : table) h = platform::coreml::floatToHalf(normal(rng));
  constexpr int frames = 200;
  std::vector<float> bidx(frames * 16), vec(frames * 768), below(frames), above(frames);
  std::vector<int> expected(frames);
  // Blocks 0 to 99 keep the ids within the table's 400 rows.
  std::uniform_int_distribution<int> block(0, static_cast<int>(rows / 4) - 1);
  const EmbeddingGemmaCalibration calibration{0.75f, -0.2f};
  int checked = 0;
  for (int i = 0; i < frames; ++i) {
    for (int j = 0; j < 16; ++j) bidx[i * 16 + j] = static_cast<float>(block(rng));
    for (int d = 0; d < 768; ++d) vec[i * 768 + d] = normal(rng) * 20.0f;
    double best = -1e300, second = -1e300;
    int bestId = -1;
    // Candidate r is word r % 4 of slot r / 4: r = 5 with block 10 in slot 1 gives 10 * 4 + 1 =
    // 41.
    for (int r = 0; r < 64; ++r) {
      const int id = static_cast<int>(bidx[i * 16 + r / 4]) * 4 + r % 4;
      double s = 0;
      for (int d = 0; d < 768; ++d) {
        s += static_cast<double>(platform::coreml::halfToFloat(table[id * 768 + d])) * vec[i * 768 + d];
      }
      // The strict comparison keeps the earlier candidate on a tie, as the decoder does. A block
      // may be drawn twice in one frame, and the id test stops the winner's own copy from counting
      // as the runner-up.
      if (s > best) {
        if (id != bestId) second = best;
        best = s;
        bestId = id;
      } else if (s > second && id != bestId) {
        second = s;
      }
    }
    // Blanks 1e-4 below and above the threshold bracket the score: the first must lose to the
    // word, the second must win. The margin leaves room for rounding in the decoder; divided by
    // the scale of 0.75, it allows a score error of about 1.3e-4.
    const double threshold = calibration.scale * best + calibration.bias;
    below[i] = static_cast<float>(threshold - 1e-4);
    above[i] = static_cast<float>(threshold + 1e-4);
    expected[i] = bestId;
    // Counts frames whose winner leads the runner-up by more than 1e-3. The last check wants more
    // than 100 of the 200 to be that clear.
    checked += best - second > 1e-3;
  }
  const auto words = decodeWords(table, frames, bidx, vec, below, calibration);
  const auto blanks = decodeWords(table, frames, bidx, vec, above, calibration);
  ASSERT_EQ(words.size(), static_cast<std::size_t>(frames));
  EXPECT_EQ(words, expected);
  EXPECT_EQ(blanks, std::vector<int>(frames, -1));
  EXPECT_GT(checked, frames / 2);
}

// Damages one property of the folder at a time. Wrong counts or lengths and a scale too big for a
// float share one engine message, while a missing JSON key comes through as another exception
// type.
TEST_F(PipelineTest, LoadingChecksCountsLengthsAndCalibration) {
  struct Case {
    const char* name;
    ModelFolderOptions options;
    const char* expected;
  };
  ModelFolderOptions shortVocabulary;
  shortVocabulary.vocabularySize = 229456;
  ModelFolderOptions shortTable;
  shortTable.tableBytesDelta = -1;
  ModelFolderOptions longTable;
  // One row is 768 halves of 2 bytes, 1,536 bytes. The file is still a whole number of rows, so a
  // check for divisibility alone would let it through.
  longTable.tableBytesDelta = 1536;
  ModelFolderOptions infiniteScale;
  infiniteScale.calibration = R"({"scale": 1e39, "bias": 0})";
  ModelFolderOptions missingBias;
  missingBias.calibration = R"({"scale": 1})";
  const Case cases[] = {
      {"229,456 words", shortVocabulary, "Failed to load the transcription model"},
      {"table one byte short", shortTable, "Failed to load the transcription model"},
      {"table one row long", longTable, "Failed to load the transcription model"},
      {"scale past float", infiniteScale, "Failed to load the transcription model"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeModelFolder(dir.path(), c.options);
    EXPECT_EQ(failure([&] { loadPipeline(dir.path(), runtime_); }), c.expected);
  }
  writeModelFolder(dir.path(), missingBias);
  EXPECT_THROW(loadPipeline(dir.path(), runtime_), std::exception) << "a missing key is the decoder's error";
  // Loads again to look at the type thrown: the engine's own error fails the test, and the empty
  // last handler accepts anything else.
  try {
    loadPipeline(dir.path(), runtime_);
  } catch (const TranscriptionEngineError&) {
    ADD_FAILURE() << "a missing key is not the engine's error";
  } catch (...) {
  }
}

TEST_F(PipelineTest, LoadingTakesTheFourModelsInOrderAndFindsTheRepeatMarker) {
  const auto pipeline = loadPipeline(folder(), runtime_);
  EXPECT_EQ(runtime_.loadOrder(), (std::vector<std::string>{kEncoder, kReader, kScorer, kPunctuation}));
  EXPECT_EQ(pipeline->repeatID, kRepeatId);
  EXPECT_EQ(pipeline->vocabulary.size(), kVocabulary);
  EXPECT_EQ(pipeline->embeddings->byteCount(), 352445952u);

  test::TempDir dir;
  ModelFolderOptions noRepeat;
  // The marker is optional: a vocabulary without it still loads, and repeatID stays empty.
  noRepeat.withRepeat = false;
  writeModelFolder(dir.path(), noRepeat);
  EXPECT_EQ(loadPipeline(dir.path(), runtime_)->repeatID, std::nullopt);

  runtime_.loadErrors[kScorer] = std::make_exception_ptr(std::runtime_error("scorer does not compile"));
  EXPECT_EQ(failure([&] { loadPipeline(folder(), runtime_); }), "scorer does not compile");
}

// 16,000 samples make (99 + 3) / 4 = 25 frames in whole numbers. Both 42s must come back, since
// merging repeated frames is left to the service's stitching.
TEST_F(PipelineTest, AWindowRunsTheThreeModelsOnceAndDecodesEachFrame) {
  const auto pipeline = loadPipeline(folder(), runtime_);
  std::vector<int> tokens(25, -1);
  tokens[0] = 42;
  tokens[1] = 42;
  tokens[5] = 229456;
  tokens[24] = 101;
  script_->windows.push_back(tokens);
  EXPECT_EQ(pipeline->recognizeWindow(std::vector<float>(16000, 0.01f)), tokens);
  EXPECT_EQ(runtime_.calls(kEncoder), 1);
  EXPECT_EQ(runtime_.calls(kReader), 1);
  EXPECT_EQ(runtime_.calls(kScorer), 1);
  EXPECT_EQ(script_->encoderFrames, std::vector<int>{25});
  // The reader's input keeps its full 500 frames although this window fills 25.
  const auto readerIn = runtime_.inputsOf(kReader).at(0);
  EXPECT_EQ(readerIn.at("l11").type(), ElementType::float32);
  EXPECT_EQ(readerIn.at("l11").shape(), (std::vector<std::int64_t>{1, 500, 1024}));

  // 160 samples or fewer: no model runs.
  EXPECT_TRUE(pipeline->recognizeWindow(std::vector<float>(160, 0.01f)).empty());
  EXPECT_EQ(runtime_.calls(kEncoder), 1);
}

TEST_F(PipelineTest, OutputsOfAnotherShapeAreNamed) {
  struct Case {
    const char* model;
    const char* output;
    std::vector<std::int64_t> shape;
  };
  for (const Case& c : {Case{kEncoder, "l11", {1, 499, 1024}}, Case{kReader, "blank", {1, 500}},
                        Case{kScorer, "bidx", {1, 500, 16, 1}}}) {
    SCOPED_TRACE(c.output);
    FakeRuntime runtime;
    installScriptedModels(runtime, script_);
    // Copied before the entry is replaced, so the wrapper calls the scripted model and not itself.
    auto scripted = runtime.models[c.model];
    runtime.models[c.model] = [scripted, c](const FeatureMap& in) {
      auto out = scripted(in);
      out.erase(c.output);
      out.emplace(c.output, MultiArray(c.shape, ElementType::float32));
      return out;
    };
    const auto pipeline = loadPipeline(folder(), runtime);
    EXPECT_EQ(failure([&] { pipeline->recognizeWindow(std::vector<float>(16000, 0.01f)); }),
              std::string("Transcription failed: Unexpected EG2 output: ") + c.output);
  }
  FakeRuntime runtime;
  installScriptedModels(runtime, script_);
  runtime.models[kEncoder] = [](const FeatureMap&) { return FeatureMap{}; };
  EXPECT_EQ(failure([&] { loadPipeline(folder(), runtime)->recognizeWindow(std::vector<float>(16000, 0.01f)); }),
            "Transcription failed: Unexpected EG2 output: l11");
  // An exception from a model is not wrapped: its text arrives as thrown.
  runtime.models[kEncoder] = [](const FeatureMap&) -> FeatureMap { throw std::runtime_error("prediction failed"); };
  EXPECT_EQ(failure([&] { loadPipeline(folder(), runtime)->recognizeWindow(std::vector<float>(16000, 0.01f)); }),
            "prediction failed");
}

TEST(FloatValuesTest, StridedAndHalfArraysReadTheSameValues) {
  // The values run from -2.0 to 3.75 in steps of 0.25, which half precision holds exactly, so the
  // comparisons need no tolerance.
  MultiArray plain({2, 3, 4}, ElementType::float32);
  for (int i = 0; i < 24; ++i) plain.float32Data()[i] = 0.25f * static_cast<float>(i) - 2.0f;
  // The same values, laid out with the first dimension fastest.
  MultiArray strided({2, 3, 4}, {1, 8, 2}, ElementType::float32);
  MultiArray half({2, 3, 4}, ElementType::float16);
  // Element (i, j, k) sits at 12i + j + 3k, which swaps the last two dimensions in memory. Flat
  // index 4 is (0, 1, 0): it lands at offset 1 here, at 8 under strides {1, 8, 2} and at 4 in a
  // plain array.
  MultiArray stridedHalf({2, 3, 4}, {12, 1, 3}, ElementType::float16);
  for (int i = 0; i < 24; ++i) {
    strided.setValue(i, plain.float32Data()[i]);
    half.setValue(i, plain.float32Data()[i]);
    stridedHalf.setValue(i, plain.float32Data()[i]);
  }
  EXPECT_FALSE(strided.isContiguous());
  EXPECT_TRUE(half.isContiguous());
  const std::vector<float> expected(plain.float32Data(), plain.float32Data() + 24);
  for (const auto* array : {&plain, &strided, &half, &stridedHalf}) EXPECT_EQ(floatValues(*array), expected);
  // Dimensions of size one may carry any stride.
  EXPECT_TRUE(MultiArray({1, 500, 1}, {7, 1, 99}, ElementType::float32).isContiguous());
}

TEST(Float16Test, ConversionsRoundTripAndTheBulkPathAgrees) {
  std::vector<std::uint16_t> all(65536);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint16_t>(i);
  std::vector<float> bulk(all.size());
  platform::coreml::halfToFloat(all.data(), bulk.data(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const float scalar = platform::coreml::halfToFloat(all[i]);
    // NaN equals nothing, itself included, so it is enough that both paths give one. The round
    // trip is skipped because NaN bits need not survive it.
    if (std::isnan(scalar)) {
      ASSERT_TRUE(std::isnan(bulk[i])) << i;
      continue;
    }
    // Comparing bits, not values, tells -0 from +0.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(bulk[i]), std::bit_cast<std::uint32_t>(scalar)) << i;
    ASSERT_EQ(platform::coreml::floatToHalf(scalar), all[i]) << i;
  }
  EXPECT_EQ(platform::coreml::halfToFloat(0x3c00), 1.0f);
  // The largest half is 65,504 and the next step would be 65,536; 65,520 lies midway and becomes
  // infinity, 0x7c00.
  EXPECT_EQ(platform::coreml::floatToHalf(65520.0f), 0x7c00);  // rounds past the largest half
  // Halves just above 1 are 1/1024 apart, so this value lies midway between 0x3c00 and 0x3c01.
  EXPECT_EQ(platform::coreml::floatToHalf(1.0f + 1.0f / 2048), 0x3c00);  // a tie goes to even
}

// 97 words need two runs, of 96 and of 1. The full stop falls on the last word of the first run,
// so w102 gets its capital only if that state is passed on to the second.
TEST_F(PipelineTest, PunctuationRunsPerNinetySixWordsAndCarriesTheCapital) {
  const auto pipeline = loadPipeline(folder(), runtime_);
  std::vector<int> ids(97, 100);
  ids[95] = 101;
  ids[96] = 102;
  script_->punctuationOf[101] = 2;  // "."
  auto words = pipeline->punctuateWords(ids);
  EXPECT_EQ(runtime_.calls(kPunctuation), 2);
  ASSERT_EQ(words.size(), 97u);
  EXPECT_EQ(words[0], "W100") << "the first word of a call is capitalised";
  EXPECT_EQ(words[1], "w100");
  EXPECT_EQ(words[95], "w101.");
  EXPECT_EQ(words[96], "W102") << "the capital carries into the next chunk";
  const auto second = runtime_.inputsOf(kPunctuation).at(1);
  EXPECT_EQ(second.at("mask").value(0), 1.0f);
  EXPECT_EQ(second.at("mask").value(1), 0.0f);
  EXPECT_EQ(second.at("vec").type(), ElementType::float16);

  EXPECT_TRUE(pipeline->punctuateWords({}).empty());
  EXPECT_EQ(runtime_.calls(kPunctuation), 2) << "no words: no run";
}

TEST_F(PipelineTest, CasingClassesAndTheCasingTable) {
  const auto pipeline = loadPipeline(folder(), runtime_);
  // NASA keeps its capitals although its class is 0, and Paris is capitalised with no class set.
  // The last W100 has no class either; its capital comes from the question mark before it.
  script_->caseOf = {{103, 1}, {104, 2}, {kNasaId, 0}};
  script_->punctuationOf = {{100, 1}, {102, 3}};
  const std::vector<int> ids{100, kNasaId, 103, 104, kParisId, 102, 100};
  EXPECT_EQ(pipeline->punctuateWords(ids),
            (std::vector<std::string>{"W100,", "NASA", "W103", "W104", "Paris", "w102?", "W100,"}));
}

}  // namespace
}  // namespace mirel::transcription
