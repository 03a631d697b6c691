#pragma once
// A Whisper model folder as MLX conversions publish it: config.json, the
// weights (model.safetensors, else weights.safetensors, else weights.npz) and
// tokenizer.json. Reading checks everything before a model is built, so a
// broken folder gives an EngineError naming the file and the reason, never a
// half-loaded model.
#include <filesystem>
#include <memory>
#include <optional>

#include "mlx/dtype.h"
#include "whisper/model_dimensions.h"
#include "whisper/tokenizer.h"
#include "whisper/whisper_model.h"

namespace mirel::whisper {

// The weight file a folder's model is read from; throws EngineError when
// none of the three is there.
std::filesystem::path whisperWeightFile(const std::filesystem::path& folder);

struct LoadedWhisper {
  std::unique_ptr<WhisperModel> model;
  std::unique_ptr<Tokenizer> tokenizer;
  bool multilingual = true;
};

// Reads and checks the folder and loads the model with float parameters in
// `floatType` (float32 when unset).
LoadedWhisper loadWhisperFolder(const std::filesystem::path& folder, std::optional<mx::Dtype> floatType = {});

// Multilingual models have language tokens and are not the English-only size
// (51,864 ids); English-only models decode without language or task tokens.
bool isMultilingual(const ModelDimensions& dims, const Tokenizer& tokenizer);

}  // namespace mirel::whisper
