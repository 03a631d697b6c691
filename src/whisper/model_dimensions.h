#pragma once
// A Whisper checkpoint's config.json, as MLX conversions write it:
//   {"n_mels": 80, "n_audio_ctx": 1500, "n_audio_state": 384, "n_audio_head": 6,
//    "n_audio_layer": 4, "n_vocab": 51865, "n_text_ctx": 448, "n_text_state": 384,
//    "n_text_head": 6, "n_text_layer": 4, "model_type": "whisper",
//    "quantization": {"group_size": 64, "bits": 4}}          // optional
// Unknown keys are ignored; every dimension is checked.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ml/quantize_options.h"

namespace mirel::whisper {

struct ModelDimensions {
  int n_mels = 80;
  int n_audio_ctx = 1500;
  int n_audio_state = 384;
  int n_audio_head = 6;
  int n_audio_layer = 4;
  int n_vocab = 51865;
  int n_text_ctx = 448;
  int n_text_state = 384;
  int n_text_head = 6;
  int n_text_layer = 4;
  std::optional<ml::QuantizeOptions> quantization;

  // Throws EngineError "<origin>: <key> ..." for a missing, non-integer,
  // non-positive or inconsistent value.
  static ModelDimensions fromJson(std::string_view json, const std::string& origin = "config.json");
  static ModelDimensions fromFile(const std::filesystem::path& file);
  // The same checks on a struct built in code.
  void validate(const std::string& origin = "config.json") const;
};

}  // namespace mirel::whisper
