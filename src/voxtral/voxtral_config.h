#pragma once
// The Voxtral model's hyper-parameters, decoded from the model folder's
// config.json (the nested "multimodal.whisper_model_args" layout flattened
// into one record) and checked so that no impossible model is built.
//
//   VoxtralConfig config = VoxtralConfig::fromFile(folder / "config.json");
//   int64_t queryWidth = config.nHeads * config.headDim;
//
// Failures throw VoxtralConfigError("Invalid config.json: <key path> ...").
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace mirel::voxtral {

class VoxtralConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct VoxtralEncoderConfig {
  std::int64_t dim = 0;
  std::int64_t nLayers = 0;
  std::int64_t nHeads = 0;
  std::int64_t headDim = 0;
  std::int64_t hiddenDim = 0;
  std::int64_t numMelBins = 0;
  float ropeTheta = 0;
  std::int64_t slidingWindow = 0;
  float normEps = 1e-5f;  // carried; every norm of the model uses 1e-5
};

struct VoxtralQuantizationConfig {
  std::int64_t groupSize = 0;
  std::int64_t bits = 0;
};

struct VoxtralConfig {
  std::int64_t dim = 0;
  std::int64_t nLayers = 0;
  std::int64_t nHeads = 0;
  std::int64_t nKVHeads = 0;
  std::int64_t headDim = 0;
  std::int64_t hiddenDim = 0;
  std::int64_t vocabSize = 0;
  float ropeTheta = 0;
  std::int64_t condDim = 32;
  std::int64_t slidingWindow = 8192;
  float normEps = 1e-5f;  // carried, as in the encoder
  VoxtralEncoderConfig encoder;
  std::int64_t downsampleFactor = 0;
  std::optional<VoxtralQuantizationConfig> quantization;

  static VoxtralConfig fromJson(std::string_view json);
  static VoxtralConfig fromFile(const std::filesystem::path& file);
};

}  // namespace mirel::voxtral
