/*
 * Writes tiny Whisper checkpoints to a temporary folder, loads them, and checks the resulting MLX
 * model against independent calculations of the same numbers. Synthetic audio becomes one log-mel
 * window, which goes through the encoder once and then through the decoder as full, stepped and
 * row-picking passes. The decoding tests go one level higher: a ModelLogitsSource must encode the
 * window before the WindowDecoder draws tokens from it, and the tokens must equal those of a
 * reference run. Tolerances apply to raw logits, while token sequences must match exactly.
 */
#include "whisper/whisper_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "ml/runtime.h"
#include "mlx/ops.h"
#include "mlx/transforms.h"
#include "naive_whisper.h"
#include "support/temp_env.h"
#include "support/tiny_whisper.h"
#include "whisper/checkpoint.h"
#include "whisper/engine_error.h"
#include "whisper/log_mel.h"
#include "whisper/logit_filters.h"
#include "whisper/model_logits_source.h"
#include "whisper/window_decoder.h"

namespace mirel::whisper {
namespace {

namespace mx = mlx::core;
using testing::Matrix;
using testing::NaiveWhisper;

// Multiplies a carrier by a 3 Hz envelope and adds a quieter 1200 Hz tone, so peaks stay within
// 0.4. The seed moves the carrier and the phase of the second tone: seed 1 gives 220 Hz, seed 2
// gives 260 Hz. Four seconds make 64000 samples.
std::vector<float> speechLike(double seconds, int seed) {
  std::vector<float> s(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double t = static_cast<double>(i) / 16000;
    s[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (180 + 40 * seed) * t) * std::sin(2 * M_PI * 3 * t) +
                              0.1 * std::sin(2 * M_PI * 1200 * t + seed));
  }
  return s;
}

// Shape mismatches are recorded as non-fatal failures, so the loop still runs and has to be
// bounded by both sizes to stay inside the shorter matrix.
double maxDifference(const Matrix& expected, const mx::array& actual) {
  const Matrix a = testing::toMatrix(actual);
  EXPECT_EQ(a.rows, expected.rows);
  EXPECT_EQ(a.cols, expected.cols);
  double worst = 0;
  for (std::size_t i = 0; i < a.v.size() && i < expected.v.size(); ++i) worst = std::max(worst, std::abs(a.v[i] - expected.v[i]));
  return worst;
}

// The tolerance is a base value that the test scales by depth: times 10 for the encoder output and
// times 50 for logits. A base of 2e-4 thus allows 2e-3 and 1e-2.
struct ModelCase {
  const char* name;
  test::TinyWhisperOptions tiny;
  double tolerance;
};

std::vector<ModelCase> modelCases() {
  test::TinyWhisperOptions plain;
  test::TinyWhisperOptions english;
  english.multilingual = false;
  english.nMels = 128;
  english.textLayers = 2;
  test::TinyWhisperOptions q4;
  // MLX quantises along the last axis and needs its length to be a multiple of the group size,
  // hence a width of 64 for groups of 64.
  q4.width = 64;
  q4.heads = 4;
  q4.quantization = ml::QuantizeOptions{64, 4};
  test::TinyWhisperOptions q8 = q4;
  q8.quantization = ml::QuantizeOptions{64, 8};
  return {{"float", plain, 2e-4}, {"English-only, 128 bands, 2 decoder layers", english, 2e-4},
          {"4-bit", q4, 5e-4},    {"8-bit", q8, 5e-4}};
}

TEST(WhisperModel, EncoderAndLogitsMatchNaiveLoops) {
  ml::useCpuDevice();
  for (const auto& c : modelCases()) {
    test::TempDir dir;
    test::writeTinyWhisper(dir.path(), c.tiny);
    const auto loaded = loadWhisperFolder(dir.path());
    const auto& dims = loaded.model->dimensions();
    // Float cases carry no quantisation options, so 4 merely fills the argument. The group size
    // can stay a constant 64 because both quantised cases use it.
    const int bits = c.tiny.quantization ? c.tiny.quantization->bits : 4;
    const NaiveWhisper naive(dims, testing::floatWeights(test::tinyWhisperCheckpoint(c.tiny), 64, bits));

    const mx::array mel = mx::slice(logMelSpectrogram(speechLike(4.0, 1), dims.n_mels, kWindowSamples), {0, 0},
                                    {kWindowFrames, dims.n_mels});
    mx::array audio = loaded.model->encoder(mx::expand_dims(mel, 0));
    // MLX arrays are lazy. Evaluating here computes the encoder once, before three further decoder
    // states and the comparison draw on its result.
    mx::eval(audio);
    const Matrix naiveAudio = naive.encode(testing::toMatrix(mel));
    EXPECT_LT(maxDifference(naiveAudio, mx::squeeze(audio, 0)), c.tolerance * 10) << c.name;

    const auto& sp = loaded.tokenizer->special();
    std::vector<int> tokens{sp.startOfTranscript};
    // The comma operator puts both pushes under the one condition. A multilingual prompt therefore
    // has three leading tokens and ten in total, an English-only one has one and eight.
    if (loaded.multilingual) tokens.push_back(sp.languages.front().second), tokens.push_back(sp.transcribe);
    for (int id : {sp.timestampBegin, 104, 101, 108, 108, 111, sp.timestampBegin + 20}) tokens.push_back(id);
    const Matrix expected = naive.logits(tokens, naiveAudio);

    // One full pass, and a prefill of three followed by single steps through the cache.
    DecoderState full = loaded.model->decoder.startWindow(audio);
    const mx::array ids(tokens.data(), {1, static_cast<int>(tokens.size())}, mx::int32);
    EXPECT_LT(maxDifference(expected, mx::squeeze(loaded.model->decoder(ids, full), 0)), c.tolerance * 50) << c.name;

    DecoderState stepped = loaded.model->decoder.startWindow(audio);
    std::vector<mx::array> rows{mx::squeeze(loaded.model->decoder(mx::slice(ids, {0, 0}, {1, 3}), stepped), 0)};
    // Starts at 3 because the prefill consumed positions 0 to 2. With ten tokens that leaves seven
    // single-token calls, and their rows join the three prefill rows in token order.
    for (int t = 3; t < static_cast<int>(tokens.size()); ++t)
      rows.push_back(mx::squeeze(loaded.model->decoder(mx::slice(ids, {0, t}, {1, t + 1}), stepped), 0));
    EXPECT_LT(maxDifference(expected, mx::concatenate(rows, 0)), c.tolerance * 50) << c.name;
    EXPECT_EQ(stepped.offset(), static_cast<int>(tokens.size()));

    // A prompt pass that asks for some rows only (as decoding does: the
    // start of the transcript and the last one), in the order asked.
    DecoderState picked = loaded.model->decoder.startWindow(audio);
    // Deliberately not ascending: for ten tokens this asks for rows 9, 0 and 2, so an
    // implementation that returned rows in position order would fail.
    const std::vector<int> wanted{static_cast<int>(tokens.size()) - 1, 0, 2};
    const mx::array some = mx::squeeze(loaded.model->decoder(ids, picked, wanted), 0);
    // Fatal, because the loop below slices three rows out of this array.
    ASSERT_EQ(some.shape(0), 3) << c.name;
    for (int i = 0; i < 3; ++i) {
      const int row = wanted[static_cast<std::size_t>(i)];
      Matrix expectedRow(1, expected.cols);
      std::copy_n(expected.v.begin() + static_cast<std::ptrdiff_t>(row) * expected.cols, expected.cols,
                  expectedRow.v.begin());
      EXPECT_LT(maxDifference(expectedRow, mx::slice(some, {i, 0}, {i + 1, some.shape(1)})), c.tolerance * 50)
          << c.name << ", row " << row;
    }
    // Asking for fewer rows must not shorten the cache: the offset counts the tokens fed, not the
    // rows returned.
    EXPECT_EQ(picked.offset(), static_cast<int>(tokens.size()));
    DecoderState refused = loaded.model->decoder.startWindow(audio);
    // Rows count from 0, so the token count itself is the first index out of range.
    EXPECT_THROW(loaded.model->decoder(ids, refused, {static_cast<int>(tokens.size())}), EngineError) << c.name;
  }
}

TEST(WhisperModel, QuantisesExactlyTheLayersWithScales) {
  for (const auto& c : modelCases()) {
    test::TempDir dir;
    test::writeTinyWhisper(dir.path(), c.tiny);
    const auto loaded = loadWhisperFolder(dir.path());
    int scales = 0;
    // Adds a bool, so each key with the suffix counts as one quantised layer of the checkpoint.
    for (const auto& [key, a] : test::tinyWhisperCheckpoint(c.tiny)) scales += key.ends_with(".scales");
    int quantised = 0, quantisable = 0;
    loaded.model->forEachModule([&](const std::string& path, ml::Module& m) {
      if (auto* q = dynamic_cast<ml::Quantizable*>(&m)) {
        ++quantisable;
        quantised += q->isQuantized();
      }
    });
    EXPECT_EQ(quantised, scales) << c.name;
    // Guards the count above against a trivial pass: a float checkpoint must have no scales and a
    // quantised one must have some.
    EXPECT_EQ(scales == 0, !c.tiny.quantization) << c.name;
    if (c.tiny.quantization) {
      EXPECT_EQ(quantised, quantisable) << c.name;  // every Linear and the embedding
    }
  }
}

TEST(WhisperModel, GreedyDecodingFollowsTheNaiveReference) {
  for (bool multilingual : {true, false}) {
    test::TinyWhisperOptions tiny;
    tiny.multilingual = multilingual;
    tiny.seed = 11;
    test::TempDir dir;
    test::writeTinyWhisper(dir.path(), tiny);
    const auto loaded = loadWhisperFolder(dir.path());
    const auto& dims = loaded.model->dimensions();
    const NaiveWhisper naive(dims, test::tinyWhisperWeights(tiny));
    const mx::array mel = mx::slice(logMelSpectrogram(speechLike(6.0, 2), dims.n_mels, kWindowSamples), {0, 0},
                                    {kWindowFrames, dims.n_mels});

    DecodingOptions options;
    options.language = "en";
    options.sampleLength = 16;
    ModelLogitsSource source(*loaded.model);
    source.encodeWindow(mel);
    WindowDecoder decoder(source, *loaded.tokenizer, loaded.multilingual);
    const auto initial = decoder.initialTokens({}, loaded.tokenizer->languageToken("en"), options);
    std::mt19937_64 rng(1);
    TranscriptionTimings timings;
    // Temperature 0 is the greedy case, which lets the loop below derive the expected tokens with
    // argmax.
    const auto decoded = decoder.decode(initial, 0.0f, options, rng, {}, timings);

    // The same rules over float64 logits of full passes.
    const auto& sp = loaded.tokenizer->special();
    LogitRules rules;
    // Marks where the prompt ends, so the rules can tell given tokens from sampled ones.
    rules.sampleBegin = static_cast<int>(initial.size());
    // Both bounds are exclusive: the end-of-text token and the timestamps stay available, while
    // the special ids between them are ruled out.
    for (int id = sp.endOfText + 1; id < sp.timestampBegin; ++id) rules.suppressed.push_back(id);
    const Matrix audio = naive.encode(testing::toMatrix(mel));
    std::vector<int> tokens = initial;
    std::vector<int> expected;
    while (static_cast<int>(expected.size()) < options.sampleLength) {
      const Matrix all = naive.logits(tokens, audio);
      // The matrix is row-major, so its last `cols` values are the logits that follow the newest
      // token.
      std::vector<float> row(all.v.end() - all.cols, all.v.end());
      applyLogitRules(row, tokens, rules, sp);
      int next = argmax(row);
      // The first sampled token has its own rule: when argmax lands on a timestamp, the choice is
      // made again from log-probabilities by likeliestStartTimestamp. Without this step the
      // reference could open at another time than the decoder.
      if (expected.empty() && loaded.tokenizer->isTimestamp(next))
        next = likeliestStartTimestamp(logSoftmax(row), sp.timestampBegin, kStartTimestampSpread).first;
      // Leaves before appending, so the comparison also requires that the decoder's result omits
      // the end-of-text token.
      if (next == sp.endOfText) break;
      expected.push_back(next);
      tokens.push_back(next);
    }
    EXPECT_EQ(decoded.tokens, expected) << (multilingual ? "multilingual" : "English-only");
    EXPECT_GE(expected.size(), 4u) << "a reference this short proves little";
    EXPECT_EQ(initial.size(), multilingual ? 3u : 1u);
  }
}

// A checkpoint loaded in its quantised form (products on the quantised
// kernels) decodes the same tokens as the same weights dequantised up front.
TEST(WhisperModel, QuantisedCheckpointDecodesLikeItsDequantisedWeights) {
  // The width of 64 holds two groups of 32 or one of 64.
  for (const ml::QuantizeOptions q : {ml::QuantizeOptions{32, 4}, ml::QuantizeOptions{64, 8}, ml::QuantizeOptions{32, 3}}) {
    test::TinyWhisperOptions tiny;
    tiny.width = 64;
    tiny.heads = 4;
    tiny.textLayers = 2;
    tiny.seed = 5;
    tiny.quantization = q;
    test::TempDir dir;
    test::writeTinyWhisper(dir.path(), tiny);
    const auto loaded = loadWhisperFolder(dir.path());

    ml::WeightMap dense = test::tinyWhisperCheckpoint(tiny);
    // Rebuilds dense weights in place. Dequantising needs weight, scales and biases together, so
    // it comes before either erase. The biases are erased by key while `it` still points at the
    // scales, and the final erase supplies the next position.
    for (auto it = dense.begin(); it != dense.end();) {
      if (!it->first.ends_with(".scales")) {
        ++it;
        continue;
      }
      // Drops the six letters of "scales" but keeps the dot, so "x.scales" becomes "x." and the
      // sibling names can be appended.
      const std::string base = it->first.substr(0, it->first.size() - 6);
      dense.at(base + "weight") = mx::dequantize(dense.at(base + "weight"), dense.at(base + "scales"),
                                                 dense.at(base + "biases"), q.groupSize, q.bits);
      dense.erase(base + "biases");
      it = dense.erase(it);
    }
    // The direct loadWeights call below goes around loadWhisperFolder, so these two entries are
    // taken out by hand first.
    dense.erase("alignment_heads");
    dense.erase("encoder.positional_embedding");
    WhisperModel plain(loaded.model->dimensions());
    plain.loadWeights(dense, {.floatType = mx::float32});
    plain.evalParameters();

    const auto& dims = plain.dimensions();
    const mx::array mel = mx::slice(logMelSpectrogram(speechLike(6.0, 3), dims.n_mels, kWindowSamples), {0, 0},
                                    {kWindowFrames, dims.n_mels});
    DecodingOptions options;
    options.language = "en";
    options.sampleLength = 24;
    // Creates a new source, decoder and generator per call, so the second run inherits nothing
    // from the first. Both runs share the tokenizer, mel window and options, leaving the model as
    // the one difference.
    auto decode = [&](WhisperModel& model) {
      ModelLogitsSource source(model);
      source.encodeWindow(mel);
      WindowDecoder decoder(source, *loaded.tokenizer, loaded.multilingual);
      const auto initial = decoder.initialTokens({}, loaded.tokenizer->languageToken("en"), options);
      std::mt19937_64 rng(1);
      TranscriptionTimings timings;
      return decoder.decode(initial, 0.0f, options, rng, {}, timings).tokens;
    };
    const auto quantisedTokens = decode(*loaded.model);
    const auto denseTokens = decode(plain);
    EXPECT_EQ(quantisedTokens, denseTokens) << q.bits << " bits, group " << q.groupSize;
    EXPECT_GE(denseTokens.size(), 4u) << "a sequence this short proves little";
  }
}

}  // namespace
}  // namespace mirel::whisper
