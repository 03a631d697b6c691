#pragma once
// A complete, tiny Whisper model folder for tests and benchmarks: config.json,
// tokenizer.json and seeded random weights under the real checkpoint names,
// written with the kit's own safetensors writer.
//
//   TinyWhisperOptions tiny;            // multilingual, 80 mels, width 16
//   tiny.multilingual = false;       // English-only vocabulary
//   writeTinyWhisper(dir / "model", tiny);
//   auto pipeline = whisper::Pipeline::load(dir / "model");
//
// The tokenizer has the 256 byte tokens, a few merges (" the", " world", ...),
// the special tokens (language tokens <|en|> <|zh|> <|de|> <|es|> <|fr|> only
// when multilingual) and room for the 1501 timestamp ids.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "ml/module.h"
#include "ml/quantize_options.h"
#include "whisper/model_dimensions.h"

namespace mirel::test {

struct TinyWhisperOptions {
  bool multilingual = true;
  int nMels = 80;
  int width = 16;        // n_audio_state and n_text_state
  int heads = 2;
  int audioLayers = 1;
  int textLayers = 1;
  int textContext = 64;
  int vocabularySize = 0;  // n_vocab; 0: what the tokenizer needs
  // Quantises every Linear and the token embedding (width must be a
  // multiple of the group size); config.json then names the settings.
  std::optional<ml::QuantizeOptions> quantization;
  std::uint64_t seed = 7;
  std::string weightFile = "model.safetensors";  // or "weights.safetensors"
  bool alignmentHeads = true;                    // an "alignment_heads" int array, as conversions carry
};

std::string tinyTokenizerJson(bool multilingual);
// n_vocab that the tiny tokenizer implies (its timestamp ids included).
int tinyVocabularySize(bool multilingual);
whisper::ModelDimensions tinyDimensions(const TinyWhisperOptions& tiny);
std::string tinyConfigJson(const TinyWhisperOptions& tiny);
// The float weights by checkpoint key, before quantisation; the same for the
// same tiny and seed.
ml::WeightMap tinyWhisperWeights(const TinyWhisperOptions& tiny);
// The weights as written: quantised layers as packed weight, scales, biases.
ml::WeightMap tinyWhisperCheckpoint(const TinyWhisperOptions& tiny);
// Writes the three files into `folder` (created when missing).
void writeTinyWhisper(const std::filesystem::path& folder, const TinyWhisperOptions& tiny = {});

}  // namespace mirel::test
