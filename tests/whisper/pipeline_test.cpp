/*
 * Exercises Pipeline from a model folder to a finished transcription. Tests write a small folder,
 * sometimes replace or damage files in it, and then load it, so the order of writes decides what
 * the loader finds. Successful loads are judged by transcription results or by exact equality of
 * parameters. Failed loads are judged by the text of the EngineError.
 */
#include "whisper/pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "ml/safetensors.h"
#include "mlx/ops.h"
#include "support/temp_env.h"
#include "support/tiny_whisper.h"
#include "whisper/engine_error.h"
#include "whisper/whisper_model.h"

namespace mirel::whisper {
namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;

// At 16 kHz, 0.09 radians per sample is a tone near 229 Hz, and 0.0004 swells it about once a
// second. The peak stays within 0.3.
std::vector<float> tone(double seconds) {
  std::vector<float> s(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<float>(0.3 * std::sin(0.09 * static_cast<double>(i)) * std::sin(0.0004 * static_cast<double>(i)));
  return s;
}

// The three variants besides the default change the vocabulary, the band count together with the
// weight file name, and the quantisation.
TEST(WhisperPipeline, TranscribesWithEveryVariant) {
  struct Case {
    const char* name;
    test::TinyWhisperOptions tiny;
  };
  test::TinyWhisperOptions english;
  english.multilingual = false;
  test::TinyWhisperOptions bands128;
  bands128.nMels = 128;
  bands128.weightFile = "weights.safetensors";
  test::TinyWhisperOptions quantised;
  quantised.width = 64;
  quantised.quantization = ml::QuantizeOptions{64, 4};
  const Case cases[] = {{"multilingual", {}}, {"English-only", english}, {"128 bands", bands128}, {"4-bit", quantised}};
  for (const auto& c : cases) {
    test::TempDir dir;
    test::writeTinyWhisper(dir.path() / "model", c.tiny);
    auto pipeline = Pipeline::load(dir.path() / "model", {.floatType = std::nullopt, .seed = 5});
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(pipeline->tokenizer(), nullptr);
    EXPECT_EQ(pipeline->tokenizer()->firstSpecialId(), 256 + 16) << c.name;
    EXPECT_EQ(pipeline->isMultilingual(), c.tiny.multilingual) << c.name;

    DecodingOptions options;  // language detection on, fallback on: the adapter's defaults
    options.sampleLength = 24;
    const auto results = pipeline->transcribe(tone(65.0), options);
    ASSERT_EQ(results.size(), 1u);
    const auto& r = results[0];
    // Whisper windows last 30 seconds, so 65 seconds need at least three. More are possible, since
    // a timestamp can move the next window forward by less than a full length.
    EXPECT_GE(r.timings.windows, 3) << c.name;
    EXPECT_GT(r.timings.encoder, 0.0) << c.name;
    EXPECT_GT(r.timings.prefill, 0.0) << c.name;
    EXPECT_GT(r.timings.total, r.timings.encoder) << c.name;
    EXPECT_FALSE(r.language.empty()) << c.name;
    // Special tokens are written with "<|", so finding it would mean one had leaked into the text.
    EXPECT_EQ(r.text.find("<|"), std::string::npos) << c.name;
    // Carries the previous segment's end, so segments must be in order and must not overlap. Their
    // ends are held to the real 65 seconds, although the last window is padded beyond that.
    double last = 0;
    for (const auto& s : r.segments) {
      EXPECT_GE(s.start, last) << c.name;
      EXPECT_GE(s.end, s.start) << c.name;
      EXPECT_LE(s.end, 65.0) << c.name;
      EXPECT_EQ(s.text.find("<|"), std::string::npos) << c.name;
      last = s.end;
    }
  }
}

TEST(WhisperPipeline, SameSeedSameSampledResult) {
  test::TempDir dir;
  test::writeTinyWhisper(dir.path());
  DecodingOptions options;
  // A temperature above zero draws tokens at random, which makes the result depend on the seed.
  options.temperature = 0.8f;
  options.language = "de";
  options.sampleLength = 20;
  // Clearing these three thresholds removes their reasons to retry at another temperature, so the
  // comparison concerns draws made at 0.8.
  options.compressionRatioThreshold.reset();
  options.logProbThreshold.reset();
  options.firstTokenLogProbThreshold.reset();
  std::vector<std::vector<int>> runs;
  for (int i = 0; i < 2; ++i) {
    // Loads anew in each round so that the generator starts again from seed 99; a second call on
    // one pipeline would continue the first call's sequence.
    auto pipeline = Pipeline::load(dir.path(), {.floatType = std::nullopt, .seed = 99});
    const auto r = pipeline->transcribe(tone(5.0), options).at(0);
    std::vector<int> tokens;
    for (const auto& s : r.segments) tokens.insert(tokens.end(), s.tokens.begin(), s.tokens.end());
    runs.push_back(tokens);
    EXPECT_EQ(r.language, "de");
  }
  EXPECT_EQ(runs[0], runs[1]);
}

TEST(WhisperPipeline, WeightFilesGiveIdenticalParameters) {
  test::TempDir dir;
  test::TinyWhisperOptions a, b;
  b.weightFile = "weights.safetensors";
  test::writeTinyWhisper(dir.path() / "a", a);
  test::writeTinyWhisper(dir.path() / "b", b);
  // model.safetensors wins over the others when several are present.
  test::TinyWhisperOptions other;
  // Puts weights of another seed beside model.safetensors in folder "a". If the loader preferred
  // this file, the parameters would differ from those of folder "b" and the comparison would fail.
  other.seed = 8;
  other.weightFile = "weights.safetensors";
  test::writeTinyWhisper(dir.path() / "a", other);
  test::writeTinyWhisper(dir.path() / "a", a);

  auto first = Pipeline::load(dir.path() / "a");
  auto second = Pipeline::load(dir.path() / "b");
  // parameterMap is not callable on the const model that the pipeline hands out. The cast is for
  // reading alone.
  auto p1 = const_cast<WhisperModel&>(first->model()).parameterMap();
  auto p2 = const_cast<WhisperModel&>(second->model()).parameterMap();
  ASSERT_EQ(p1.size(), p2.size());
  for (const auto& [key, value] : p1) {
    // Equal sizes plus every key found means equal key sets. The check is fatal so that at() below
    // is not reached with a missing key.
    ASSERT_TRUE(p2.count(key)) << key;
    EXPECT_TRUE(mx::array_equal(value, p2.at(key)).item<bool>()) << key;
  }
}

TEST(WhisperPipeline, NumpyArchiveLoadsLikeSafetensors) {
  // The committed archive holds ((i * 7919 + k * 104729) % 2001 - 1000) / 1024
  // for element i of the k-th key in sorted order (make_tiny_npz.py).
  ml::WeightMap expected;
  int k = 0;
  // k follows the map's iteration order, which has to be the sorted key order for the formula to
  // match. For k = 0, element 0 is -1000/1024, and element 1 is (7919 % 2001 - 1000)/1024 =
  // 916/1024.
  for (const auto& [key, like] : test::tinyWhisperWeights({})) {
    std::vector<float> values(like.size());
    for (std::size_t i = 0; i < values.size(); ++i)
      values[i] = static_cast<float>((static_cast<long long>(i) * 7919 + k * 104729LL) % 2001 - 1000) / 1024.0f;
    expected.insert_or_assign(key, mx::array(values.data(), like.shape(), mx::float32));
    ++k;
  }
  test::TempDir dir;
  test::writeTinyWhisper(dir.path() / "npz");
  // Has to go, because model.safetensors would take precedence over the archive.
  fs::remove(dir.path() / "npz" / "model.safetensors");
  fs::copy_file(fs::path(MIREL_WHISPER_FIXTURES) / "tiny_weights.npz", dir.path() / "npz" / "weights.npz");
  test::writeTinyWhisper(dir.path() / "st");
  ml::writeSafetensors(dir.path() / "st" / "model.safetensors", expected);

  auto fromNpz = Pipeline::load(dir.path() / "npz");
  auto fromSafetensors = Pipeline::load(dir.path() / "st");
  const auto a = const_cast<WhisperModel&>(fromNpz->model()).parameterMap();
  const auto b = const_cast<WhisperModel&>(fromSafetensors->model()).parameterMap();
  ASSERT_EQ(a.size(), expected.size());
  for (const auto& [key, value] : a) {
    // The output table stays as the archive stores it (float16 there); the
    // product reads it so.
    EXPECT_EQ(value.dtype(), key == "decoder.token_embedding.weight" ? mx::float16 : mx::float32) << key;
    EXPECT_TRUE(mx::array_equal(value, b.at(key)).item<bool>()) << key;
    // Exact equality holds even for the float16 table: the values are whole numbers from -1000 to
    // 1000 divided by 1024, which fit float16's 11-bit significand without rounding.
    EXPECT_TRUE(mx::array_equal(value, expected.at(key)).item<bool>()) << key;
  }
}

TEST(WhisperPipeline, BrokenFoldersFailWithTheirReason) {
  using Writer = std::function<void(const fs::path&)>;
  // Returns a writer that applies one change to the default configuration, so the rest of the
  // folder stays consistent and the error can be traced to that change.
  auto withConfig = [](std::function<void(nlohmann::json&)> change) -> Writer {
    return [change](const fs::path& f) {
      auto config = nlohmann::json::parse(test::tinyConfigJson({}));
      change(config);
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before the loader reads it.
      std::ofstream(f / "config.json") << config.dump();
    };
  };
  // The same idea for weights: one edit to the default checkpoint, written over the file that was
  // there.
  auto withWeights = [](std::function<void(ml::WeightMap&)> change) -> Writer {
    return [change](const fs::path& f) {
      auto w = test::tinyWhisperCheckpoint({});
      change(w);
      fs::remove(f / "model.safetensors");
      ml::writeSafetensors(f / "model.safetensors", w);
    };
  };
  struct Case {
    const char* name;
    Writer damage;
    std::vector<std::string> message;  // each part must appear
  };
  const Case cases[] = {
      {"no config", [](const fs::path& f) { fs::remove(f / "config.json"); }, {"config.json", "cannot be read"}},
      {"heads", withConfig([](auto& c) { c["n_text_head"] = 5; c["n_audio_head"] = 5; }), {"config.json", "not divisible"}},
      {"zero layers", withConfig([](auto& c) { c["n_text_layer"] = 0; }), {"config.json", "n_text_layer"}},
      {"vocabulary", withConfig([](nlohmann::json& c) { c["n_vocab"] = c["n_vocab"].get<int>() + 1; }), {"n_vocab", "tokenizer.json"}},
      {"group size", withConfig([](auto& c) { c["quantization"] = {{"group_size", 0}, {"bits", 4}}; }), {"group_size must be positive"}},
      {"no tokenizer", [](const fs::path& f) { fs::remove(f / "tokenizer.json"); }, {"tokenizer.json"}},
      {"no weights", [](const fs::path& f) { fs::remove(f / "model.safetensors"); }, {"no model.safetensors, weights.safetensors or weights.npz"}},
      {"header beyond the file",
       [](const fs::path& f) {
         // A safetensors file opens with its header length as eight little-endian bytes. Setting
         // byte 3 to 1 claims 2^24 = 16777216 bytes, while two follow.
         std::string bytes(8, '\0');
         bytes[3] = 1;  // 16 MiB of header
         test::writeFile(f / "model.safetensors", bytes + "{}");
       },
       {"model.safetensors"}},
      {"cut short",
       [](const fs::path& f) {
         // Cutting from the end leaves the header as it was, so it describes more tensor data than
         // the file holds.
         const auto bytes = test::readFile(f / "model.safetensors");
         test::writeFile(f / "model.safetensors", bytes.substr(0, bytes.size() - 64));
       },
       {"model.safetensors"}},
      {"unknown dtype",
       [](const fs::path& f) {
         fs::remove(f / "model.safetensors");
         ml::writeSafetensors(f / "model.safetensors",
                              std::map<std::string, ml::RawTensor>{{"decoder.ln.bias", {"Q7", {16}, std::string(16, 'x')}}});
       },
       {"model.safetensors", "Q7"}},
      {"not a zip",
       [](const fs::path& f) {
         // With model.safetensors gone, the loader turns to the archive and meets the bad
         // contents.
         fs::remove(f / "model.safetensors");
         test::writeFile(f / "weights.npz", "this is not a zip archive at all");
       },
       {"weights.npz"}},
      {"missing key", withWeights([](auto& w) { w.erase("decoder.ln.bias"); }), {"decoder.ln.bias"}},
      {"unknown key", withWeights([](auto& w) { w.insert_or_assign("decoder.extra.weight", mx::zeros({2})); }), {"decoder.extra.weight"}},
      {"wrong shape", withWeights([](auto& w) { w.insert_or_assign("encoder.conv1.weight", mx::zeros({16, 3, 40})); }), {"encoder.conv1.weight"}},
      {"scales without quantisation",
       [](const fs::path& f) {
         test::TinyWhisperOptions q;
         q.width = 64;
         q.quantization = ml::QuantizeOptions{64, 4};
         test::writeTinyWhisper(f, q);
         // Starts from the configuration of the quantised model, so the width still agrees with
         // the weights and the lost quantization entry is the one mismatch.
         auto config = nlohmann::json::parse(test::tinyConfigJson(q));
         config.erase("quantization");
         std::ofstream(f / "config.json") << config.dump();
       },
       {".scales"}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::writeTinyWhisper(dir.path());
    c.damage(dir.path());
    // Catches EngineError alone; another exception type escapes and fails the test. A folder that
    // loads is reported without stopping the remaining cases.
    try {
      Pipeline::load(dir.path());
      ADD_FAILURE() << c.name << " loaded";
    } catch (const EngineError& e) {
      for (const auto& part : c.message)
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace mirel::whisper
