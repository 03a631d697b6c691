/*
 * Checks how a model's JSON configuration is parsed into dimensions and which configurations are
 * refused. Both table-driven and single cases start from one valid configuration and change it, so
 * a failure points at the change. Refusals must arrive as EngineError with a message that names
 * the faulty key.
 */
#include "whisper/model_dimensions.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "whisper/engine_error.h"

namespace mirel::whisper {
namespace {

// Valid as it stands: both widths are 384, which 6 heads divide into 64 each. The unknown key
// stays in, so a parser that refused extra keys would fail the first test.
nlohmann::json baseConfig() {
  return {{"n_mels", 80},       {"n_audio_ctx", 1500}, {"n_audio_state", 384}, {"n_audio_head", 6},
          {"n_audio_layer", 4}, {"n_vocab", 51865},    {"n_text_ctx", 448},    {"n_text_state", 384},
          {"n_text_head", 6},   {"n_text_layer", 4},   {"model_type", "whisper"}, {"unknown_key", true}};
}

TEST(WhisperModelDimensions, ReadsPublishedConfigs) {
  auto config = baseConfig();
  config["n_mels"] = 128;
  config["n_text_layer"] = 2;  // distilled: few decoder layers
  config["quantization"] = {{"group_size", 64}, {"bits", 4}};
  const auto d = ModelDimensions::fromJson(config.dump());
  EXPECT_EQ(d.n_mels, 128);
  EXPECT_EQ(d.n_text_layer, 2);
  EXPECT_EQ(d.n_vocab, 51865);
  ASSERT_TRUE(d.quantization);
  EXPECT_EQ(d.quantization->groupSize, 64);
  EXPECT_EQ(d.quantization->bits, 4);
  // Without a quantization block the field stays empty instead of taking defaults.
  EXPECT_FALSE(ModelDimensions::fromJson(baseConfig().dump()).quantization);
}

TEST(WhisperModelDimensions, RefusesBrokenConfigs) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    const char* message;
  };
  // Each change should break one rule only. The "widths" case also sets 8 heads, because 512 is
  // not divisible by the original 6 and the divisibility rule could answer first.
  const Case cases[] = {
      {"missing", [](auto& c) { c.erase("n_text_head"); }, "n_text_head is missing"},
      {"zero", [](auto& c) { c["n_audio_layer"] = 0; }, "n_audio_layer must be between 1"},
      {"negative", [](auto& c) { c["n_vocab"] = -5; }, "n_vocab must be between 1"},
      {"huge", [](auto& c) { c["n_vocab"] = 1LL << 40; }, "n_vocab must be between 1"},
      {"text", [](auto& c) { c["n_mels"] = "80"; }, "n_mels must be an integer"},
      {"fraction", [](auto& c) { c["n_mels"] = 80.5; }, "n_mels must be an integer"},
      {"heads", [](auto& c) { c["n_text_head"] = 5; }, "n_text_state (384) is not divisible by n_text_head (5)"},
      {"audio heads", [](auto& c) { c["n_audio_head"] = 7; }, "n_audio_state (384) is not divisible by n_audio_head (7)"},
      {"widths", [](auto& c) { c["n_text_state"] = 512; c["n_text_head"] = 8; }, "differs from n_text_state"},
      {"audio ctx", [](auto& c) { c["n_audio_ctx"] = 1000; }, "n_audio_ctx must be 1500"},
      {"group size", [](auto& c) { c["quantization"] = {{"group_size", 0}, {"bits", 4}}; }, "quantization.group_size must be positive"},
      {"bits", [](auto& c) { c["quantization"] = {{"group_size", 64}, {"bits", 7}}; }, "quantization"},
      {"quant form", [](auto& c) { c["quantization"] = 4; }, "quantization must be an object"},
      {"type", [](auto& c) { c["model_type"] = "llama"; }, "model_type must be \"whisper\""},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so changes do not add up.
    auto config = baseConfig();
    c.change(config);
    try {
      ModelDimensions::fromJson(config.dump());
      ADD_FAILURE() << c.name << " accepted";
    } catch (const EngineError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("config.json: ")), std::string::npos) << e.what();
      // Only a fragment is compared, which leaves the rest of the wording free.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // Cut-off JSON and a top-level array must also surface as EngineError, not as the JSON library's
  // own exception.
  EXPECT_THROW(ModelDimensions::fromJson("{\"n_mels\": "), EngineError);
  EXPECT_THROW(ModelDimensions::fromJson("[1, 2]"), EngineError);
}

}  // namespace
}  // namespace mirel::whisper
