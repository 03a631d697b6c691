/*
 * Feeds edited copies of a tiny config, and one full-size file, to the decoder and checks the
 * resulting fields or error text. decodeWith() applies the edits, whose dotted keys reach into
 * nested objects, and failureOf() turns the expected exception into its message. The tables
 * compare messages whole, so key path, wording and printed value are all fixed here and change
 * together with the decoder. Where two keys are wrong at once, the table also fixes which of them
 * is reported.
 */
#include "voxtral/voxtral_config.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_env.h"
#include "support/tiny_voxtral.h"

namespace mirel::voxtral {
namespace {

using nlohmann::json;
using test::JsonEdit;

const std::string kFixtures = MIREL_VOXTRAL_FIXTURES;
// The closing dot is part of the prefix, so a key name can be appended directly, both in edits and
// in expected messages.
const std::string kEncoder = "multimodal.whisper_model_args.encoder_args.";

// The edited object is written out as text and parsed again, so these tests take the same path
// through fromJson() as text read from elsewhere, number parsing included.
VoxtralConfig decodeWith(std::vector<JsonEdit> edits) {
  test::TinyVoxtralOptions tiny;
  tiny.configEdits = std::move(edits);
  return VoxtralConfig::fromJson(test::tinyVoxtralConfig(tiny).dump());
}

// The error text of a config that must fail, or a failure of the test.
std::string failureOf(std::vector<JsonEdit> edits) {
  // Only the config's own error type is caught. Another exception leaves this function and fails
  // the test, which keeps raw JSON library errors from passing as proper messages.
  try {
    decodeWith(std::move(edits));
  } catch (const VoxtralConfigError& e) {
    return e.what();
  }
  // This failure does not stop the test; the empty text returned then fails the caller's
  // comparison too, which shows the message that was expected.
  ADD_FAILURE() << "decoded without error";
  return {};
}

TEST(VoxtralConfig, TinyConfigDecodesEveryField) {
  test::TinyVoxtralOptions tiny;
  tiny.quantization = std::pair{32, 4};
  const VoxtralConfig c = VoxtralConfig::fromJson(test::tinyVoxtralConfig(tiny).dump());
  EXPECT_EQ(c.dim, 16);
  EXPECT_EQ(c.nLayers, 1);
  EXPECT_EQ(c.nHeads, 4);
  EXPECT_EQ(c.nKVHeads, 2);
  EXPECT_EQ(c.headDim, 4);
  EXPECT_EQ(c.hiddenDim, 32);
  // The size follows the tiny tokenizer's token count, so it is computed here and stays right when
  // that tokenizer changes.
  EXPECT_EQ(c.vocabSize, test::tinyTekkenVocabTokens() + 40);
  EXPECT_EQ(c.condDim, 8);
  EXPECT_EQ(c.slidingWindow, 32);
  EXPECT_EQ(c.encoder.dim, 16);
  EXPECT_EQ(c.encoder.nHeads, 2);
  EXPECT_EQ(c.encoder.headDim, 8);
  EXPECT_EQ(c.encoder.hiddenDim, 32);
  EXPECT_EQ(c.encoder.slidingWindow, 16);
  EXPECT_EQ(c.encoder.numMelBins, 128);
  EXPECT_EQ(c.downsampleFactor, 4);
  ASSERT_TRUE(c.quantization.has_value());
  EXPECT_EQ(c.quantization->groupSize, 32);
  EXPECT_EQ(c.quantization->bits, 4);
}

TEST(VoxtralConfig, OptionalKeysAbsentOrNullTakeTheirDefaults) {
  for (const bool asNull : {false, true}) {
    std::vector<JsonEdit> edits;
    // An edit without a value removes the key, while an optional that holds a JSON null writes
    // null. Both have to lead to the same defaults.
    for (const char* key : {"ada_rms_norm_t_cond_dim", "sliding_window", "norm_eps", "quantization"})
      edits.push_back({key, asNull ? std::optional<json>(nullptr) : std::nullopt});
    edits.push_back({kEncoder + "norm_eps", asNull ? std::optional<json>(nullptr) : std::nullopt});
    const VoxtralConfig c = decodeWith(edits);
    SCOPED_TRACE(asNull ? "null" : "absent");
    // The tiny config itself sets 8 here and 32 for the window below, so seeing 32 and 8192 proves
    // that the defaults were taken.
    EXPECT_EQ(c.condDim, 32);
    EXPECT_EQ(c.slidingWindow, 8192);
    EXPECT_FLOAT_EQ(c.normEps, 1e-5f);
    EXPECT_FLOAT_EQ(c.encoder.normEps, 1e-5f);
    EXPECT_FALSE(c.quantization.has_value());
  }
}

TEST(VoxtralConfig, NumbersAndIntegers) {
  // An integer rope_theta is the equal float; a whole float is an integer.
  const VoxtralConfig c = decodeWith({{"rope_theta", 1000000}, {"dim", 4.0}, {"norm_eps", 2e-6}});
  // One million is exact in float, so plain equality holds; the small epsilons are not exact and
  // are compared with a tolerance.
  EXPECT_EQ(c.ropeTheta, 1e6f);
  EXPECT_EQ(c.encoder.ropeTheta, 1e6f);
  EXPECT_EQ(c.dim, 4);
  EXPECT_FLOAT_EQ(c.normEps, 2e-6f);

  struct Case {
    json value;
    std::string message;
  };
  // The two large values are both 2^63, one above the largest signed 64-bit integer, once as an
  // integer and once as a float; each must be refused before conversion and printed in its own
  // form. The first is parsed from text, as it fits no signed literal. True does not count as 1,
  // and null in a required key counts as missing.
  const Case refused[] = {
      {4.5, "Invalid config.json: dim must be a whole number that fits 64 bits (got 4.5)"},
      {"3072", "Invalid config.json: dim must be an integer (got \"3072\")"},
      {json::parse("9223372036854775808"),
       "Invalid config.json: dim must be a whole number that fits 64 bits (got 9223372036854775808)"},
      {9223372036854775808.0, "Invalid config.json: dim must be a whole number that fits 64 bits (got 9.223372036854776e+18)"},
      {true, "Invalid config.json: dim must be an integer (got true)"},
      {nullptr, "Invalid config.json: dim is missing"},
  };
  for (const auto& c : refused) EXPECT_EQ(failureOf({{"dim", c.value}}), c.message) << c.value.dump();
  EXPECT_EQ(failureOf({{"rope_theta", "1e6"}}), "Invalid config.json: rope_theta must be a number (got \"1e6\")");
}

TEST(VoxtralConfig, RequiredKeysFailInFileOrderNamingTheirPath) {
  struct Case {
    std::vector<JsonEdit> edits;
    std::string message;
  };
  // The first and last rows remove two keys each. In the last, vocab_size is edited first, yet
  // hidden_dim is reported: the order comes from the decoder, not from the edits.
  const Case cases[] = {
      {{{"n_kv_heads", std::nullopt}, {"multimodal", std::nullopt}}, "Invalid config.json: n_kv_heads is missing"},
      {{{"multimodal", std::nullopt}}, "Invalid config.json: multimodal is missing"},
      {{{"multimodal.whisper_model_args", 3}},
       "Invalid config.json: multimodal.whisper_model_args must be a JSON object (got 3)"},
      {{{kEncoder + "sliding_window", std::nullopt}},
       "Invalid config.json: multimodal.whisper_model_args.encoder_args.sliding_window is missing"},
      {{{kEncoder + "audio_encoding_args.num_mel_bins", std::nullopt}},
       "Invalid config.json: multimodal.whisper_model_args.encoder_args.audio_encoding_args.num_mel_bins is missing"},
      {{{"multimodal.whisper_model_args.downsample_args", std::nullopt}},
       "Invalid config.json: multimodal.whisper_model_args.downsample_args is missing"},
      {{{"quantization", json::object({{"bits", 4}})}}, "Invalid config.json: quantization.group_size is missing"},
      {{{"vocab_size", std::nullopt}, {"hidden_dim", std::nullopt}}, "Invalid config.json: hidden_dim is missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(failureOf(c.edits), c.message);
  // Guards the table above: if the unedited config failed by itself, the failures would say
  // nothing about the edits.
  EXPECT_NO_THROW(decodeWith({})) << "the unedited tiny config must decode";
}

TEST(VoxtralConfig, WholeFileMustBeAJsonObject) {
  // Valid JSON, but an array at the top; the next text is cut off before its closing brace. Both
  // must surface as the config's own error type.
  EXPECT_THROW(VoxtralConfig::fromJson("[]"), VoxtralConfigError);
  EXPECT_THROW(VoxtralConfig::fromJson("{\"dim\": 3"), VoxtralConfigError);
  test::TempDir dir;
  try {
    // The directory has just been made and holds no such file.
    VoxtralConfig::fromFile(dir.path() / "config.json");
    ADD_FAILURE() << "a missing file decoded";
  } catch (const VoxtralConfigError& e) {
    // rfind from position 0 is a test for a prefix. The rest of the message gives the cause and is
    // left open.
    EXPECT_EQ(std::string(e.what()).rfind("Cannot read config.json: ", 0), 0u) << e.what();
  }
}

TEST(VoxtralConfig, UnknownKeysAreIgnoredAtEveryLevel) {
  const VoxtralConfig plain = decodeWith({});
  // The unknown keys carry values of many types, null and a negative number among them, so none
  // may be checked for its type. The last edit puts one beside valid settings, which must still be
  // read.
  const VoxtralConfig extra = decodeWith({{"future_key", json::array({1, 2})},
                                          {"multimodal.extra", "x"},
                                          {"multimodal.whisper_model_args.extra", nullptr},
                                          {kEncoder + "extra", 1.5},
                                          {kEncoder + "audio_encoding_args.extra", json::object()},
                                          {"multimodal.whisper_model_args.downsample_args.extra", -1},
                                          {"quantization", json{{"group_size", 64}, {"bits", 4}, {"mode", "affine"}}}});
  // One field from each nesting level stands for the rest, compared with the decode without extra
  // keys.
  EXPECT_EQ(extra.dim, plain.dim);
  EXPECT_EQ(extra.encoder.numMelBins, plain.encoder.numMelBins);
  EXPECT_EQ(extra.downsampleFactor, plain.downsampleFactor);
  ASSERT_TRUE(extra.quantization.has_value());
  EXPECT_EQ(extra.quantization->groupSize, 64);
}

TEST(VoxtralConfig, ImpossibleModelsAreRefusedNamingKeyAndValue) {
  struct Case {
    std::vector<JsonEdit> edits;
    std::string message;
  };
  // Shared by all expected texts below; nested keys add kEncoder to it, so the full path is part
  // of the check.
  const std::string p = "Invalid config.json: ";
  // Each row breaks one rule. 4294967360 is 2^32 + 64: cut to 32 bits it would become an accepted
  // 64, so the range check has to come before any narrowing. An odd dim cannot be split into equal
  // cosine and sine halves, and 32 heads over 5 leave a remainder of 2. Zero and negative counts
  // are both refused, with the value as it was read.
  const Case cases[] = {
      {{{"multimodal.whisper_model_args.downsample_args.downsample_factor", 0}},
       p + "multimodal.whisper_model_args.downsample_args.downsample_factor must be at least 1 (got 0)"},
      {{{"dim", 3071}}, p + "dim must be even (got 3071)"},
      {{{"head_dim", 5}}, p + "head_dim must be even (got 5)"},
      {{{kEncoder + "head_dim", 7}}, p + kEncoder + "head_dim must be even (got 7)"},
      {{{"n_heads", 32}, {"n_kv_heads", 5}}, p + "n_heads must be a multiple of n_kv_heads (got 32 over 5)"},
      {{{kEncoder + "audio_encoding_args.num_mel_bins", 80}},
       p + kEncoder + "audio_encoding_args.num_mel_bins must be 128 (got 80)"},
      {{{"quantization", json{{"group_size", 0}, {"bits", 4}}}}, p + "quantization.group_size must be 32, 64 or 128 (got 0)"},
      {{{"quantization", json{{"group_size", 48}, {"bits", 4}}}},
       p + "quantization.group_size must be 32, 64 or 128 (got 48)"},
      {{{"quantization", json{{"group_size", 64}, {"bits", 7}}}}, p + "quantization.bits must be 2, 3, 4, 5, 6 or 8 (got 7)"},
      {{{"quantization", json{{"group_size", 64}, {"bits", -4}}}},
       p + "quantization.bits must be 2, 3, 4, 5, 6 or 8 (got -4)"},
      {{{"quantization", json{{"group_size", 4294967360LL}, {"bits", 4}}}},
       p + "quantization.group_size must be 32, 64 or 128 (got 4294967360)"},
      {{{"rope_theta", 0}}, p + "rope_theta must be a positive number (got 0)"},
      {{{kEncoder + "rope_theta", -1}}, p + kEncoder + "rope_theta must be a positive number (got -1)"},
      {{{"n_kv_heads", 0}}, p + "n_kv_heads must be at least 1 (got 0)"},
      {{{"n_layers", -2}}, p + "n_layers must be at least 1 (got -2)"},
      {{{"vocab_size", 0}}, p + "vocab_size must be at least 1 (got 0)"},
      {{{"ada_rms_norm_t_cond_dim", 0}}, p + "ada_rms_norm_t_cond_dim must be at least 1 (got 0)"},
      {{{"sliding_window", 0}}, p + "sliding_window must be at least 1 (got 0)"},
      {{{kEncoder + "sliding_window", 0}}, p + kEncoder + "sliding_window must be at least 1 (got 0)"},
      {{{kEncoder + "n_heads", 0}}, p + kEncoder + "n_heads must be at least 1 (got 0)"},
      {{{kEncoder + "hidden_dim", -1}}, p + kEncoder + "hidden_dim must be at least 1 (got -1)"},
  };
  // Rows are decoded one by one from a fresh tiny config, so an edit does not carry over to the
  // next row.
  for (const auto& c : cases) EXPECT_EQ(failureOf(c.edits), c.message);
  // Every accepted quantisation setting passes.
  for (const int group : {32, 64, 128})
    for (const int bits : {2, 3, 4, 5, 6, 8})
      EXPECT_NO_THROW(decodeWith({{"quantization", json{{"group_size", group}, {"bits", bits}}}})) << group << "/" << bits;
}

TEST(VoxtralConfig, PublishedFileGivesThePublishedModel) {
  // Reads through the file path rather than from text, so this also covers a successful
  // fromFile().
  const VoxtralConfig c = VoxtralConfig::fromFile(kFixtures + "/config_published.json");
  EXPECT_EQ(c.dim, 3072);
  EXPECT_EQ(c.nLayers, 26);
  EXPECT_EQ(c.nHeads, 32);
  EXPECT_EQ(c.nKVHeads, 8);
  // The head size is a setting of its own: 32 heads of 128 make 4096, not the model's 3072.
  // Deriving it as dim / n_heads would give 96.
  EXPECT_EQ(c.headDim, 128);
  EXPECT_EQ(c.hiddenDim, 9216);
  EXPECT_EQ(c.vocabSize, 131072);
  EXPECT_EQ(c.ropeTheta, 1e6f);
  EXPECT_EQ(c.condDim, 32);
  EXPECT_EQ(c.slidingWindow, 8192);
  EXPECT_FLOAT_EQ(c.normEps, 1e-5f);
  EXPECT_EQ(c.encoder.dim, 1280);
  EXPECT_EQ(c.encoder.nLayers, 32);
  EXPECT_EQ(c.encoder.nHeads, 32);
  // The same holds for the encoder, where 32 * 64 = 2048 while its dim is 1280.
  EXPECT_EQ(c.encoder.headDim, 64);
  EXPECT_EQ(c.encoder.hiddenDim, 5120);
  EXPECT_EQ(c.encoder.ropeTheta, 1e6f);
  // The encoder's window has its own key and is far shorter than the 8192 of the language model;
  // the two must not be mixed up.
  EXPECT_EQ(c.encoder.slidingWindow, 750);
  EXPECT_EQ(c.encoder.numMelBins, 128);
  EXPECT_EQ(c.downsampleFactor, 4);
  ASSERT_TRUE(c.quantization.has_value());
  EXPECT_EQ(c.quantization->bits, 6);
  EXPECT_EQ(c.quantization->groupSize, 64);
}

}  // namespace
}  // namespace mirel::voxtral
