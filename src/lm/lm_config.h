#pragma once
// A checkpoint's config.json as the Llama 3.2 and Qwen2 families publish it
// (model_type "llama" or "qwen2"), checked for sizes that fit together.
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ml/quantize_options.h"

namespace mirel::lm {

// A checkpoint that cannot be loaded; the text names the file and the reason.
class ModelLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ModelFamily { llama, qwen2 };

struct RopeScaling {
  // Llama 3's frequency bands: long wavelengths divided by `factor`, short
  // ones kept, the band between blended.
  double factor = 1;
  double lowFreqFactor = 1;
  double highFreqFactor = 4;
  int originalMaxPositions = 8192;
};

struct LanguageModelConfig {
  ModelFamily family = ModelFamily::llama;
  int hiddenSize = 0;
  int layers = 0;
  int intermediateSize = 0;
  int heads = 0;
  int kvHeads = 0;
  int headDim = 0;
  int vocabSize = 0;
  int maxPositions = 0;
  double rmsNormEps = 1e-5;
  double ropeTheta = 10000;
  std::optional<RopeScaling> ropeScaling;
  bool tieWordEmbeddings = false;
  bool attentionBias = false;  // q, k, v biases (always for Qwen2)
  bool mlpBias = false;
  std::optional<int> quantGroupSize;
  std::optional<int> quantBits;
  // Layers quantised otherwise, by path ("model.embed_tokens"), as mlx-lm
  // writes them inside "quantization".
  std::map<std::string, ml::QuantizeOptions> quantOverrides;
  std::vector<int> eosTokenIds;

  // Throws ModelLoadError naming `file` (for messages) and the fault.
  static LanguageModelConfig fromJson(const nlohmann::json& j, const std::string& file);
  static LanguageModelConfig fromFile(const std::filesystem::path& file);
};

// The inverse frequencies of the rotary embedding, headDim / 2 of them.
std::vector<double> ropeInverseFrequencies(const LanguageModelConfig& config);

}  // namespace mirel::lm
