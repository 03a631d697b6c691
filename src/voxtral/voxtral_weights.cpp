/*
 * Turns a model folder into a ready Voxtral model. The configuration comes first because the model
 * is built from it, and layers are quantised before any tensor is loaded, so that packed weights,
 * scales and biases find layers shaped to take them. All safetensors files are merged into one
 * map, which is then loaded in a single call. A failure leaves as an exception, and the partly
 * built result is destroyed with it.
 */
#include "voxtral/voxtral_weights.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <vector>

#include "base/logging.h"
#include "ml/embedding.h"
#include "ml/linear.h"
#include "ml/weight_files.h"
#include "transcription/transcription_engine_error.h"

namespace mirel::voxtral {

namespace fs = std::filesystem;
using transcription::TranscriptionEngineError;

namespace {

const base::Logger& logger() { return voxtralWeightsLogger(); }

// Weight files below `folder`, sorted by relative path so that a name in two
// files resolves alike on every run.
std::vector<fs::path> weightFiles(const fs::path& folder) {
  // The relative path is the first half of each pair, so the sort compares it before the full
  // path, whatever order the directory walk gives. It is a plain string comparison: "a-1/x" comes
  // before "a/x" because '-' sorts below '/'.
  std::vector<std::pair<std::string, fs::path>> found;
  try {
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
      const fs::path& path = it->path();
      if (path.extension() != ".safetensors") continue;
      // With an error code the check returns false instead of throwing, so one unreadable entry
      // does not end the walk.
      std::error_code ec;
      if (!fs::is_regular_file(path, ec)) continue;  // follows a file link; a folder or dangling link is skipped
      found.emplace_back(fs::relative(path, folder).generic_string(), path);
    }
  } catch (const fs::filesystem_error& e) {
    logger().error("Cannot enumerate %s: %s", folder.string(), std::string(e.what()));
    throw TranscriptionEngineError::loadFailed();
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> files;
  for (auto& [relative, path] : found) files.push_back(std::move(path));
  return files;
}

}  // namespace

const base::Logger& voxtralWeightsLogger() {
  // Built on the first call and kept until the program ends, so the returned reference may be
  // held.
  static const base::Logger log{"VoxtralWeights", "com.mirel.app"};
  return log;
}

// The group size is copied into the predicate, which may therefore outlive this call. With groups
// of 64, a width of 1280 is accepted (remainder 0) and a width of 100 is refused (remainder 36).
// Zero or less accepts no layer, and testing that first keeps the modulo from dividing by zero.
ml::QuantizePredicate quantizationFilter(int groupSize) {
  return [groupSize](const std::string&, ml::Module& layer) {
    if (groupSize <= 0) return false;
    if (auto* linear = dynamic_cast<ml::Linear*>(&layer)) return linear->inputDims() % groupSize == 0;
    if (auto* embedding = dynamic_cast<ml::Embedding*>(&layer)) return embedding->dims() % groupSize == 0;
    return false;
  };
}

ml::WeightMap loadVoxtralWeights(const fs::path& folder) {
  const std::vector<fs::path> files = weightFiles(folder);
  if (files.empty()) {
    logger().error("No .safetensors files found in %s", folder.string());
    throw TranscriptionEngineError::loadFailed();
  }
  // A clash is logged once per pair of files (a stale copy clashes on every name).
  std::map<std::pair<fs::path, fs::path>, std::pair<std::size_t, std::string>> replaced;
  ml::WeightMap weights = ml::readWeightFiles(
      files, ml::DuplicateTensors::laterFileWins,
      [&](const std::string& key, const fs::path& earlier, const fs::path& later) {
        // The first clash of a pair creates its entry with count 0, so only that tensor's name is
        // kept as the sample for the warning.
        auto& [count, first] = replaced[{earlier, later}];
        if (count++ == 0) first = key;
      });
  for (const auto& [files, clash] : replaced)
    logger().warning("%ld tensor(s) of %s, first %s, are replaced by those in %s", clash.first, files.first.string(),
                     clash.second, files.second.string());
  logger().info("Loaded weights from %ld safetensors file(s)", files.size());
  return weights;
}

LoadedVoxtral loadVoxtralModel(const fs::path& folder) {
  logger().info("Loading Voxtral model from: %s", folder.string());
  LoadedVoxtral loaded;
  loaded.config = VoxtralConfig::fromFile(folder / "config.json");
  const VoxtralConfig& c = loaded.config;
  logger().info("Config loaded: dim=%ld, nLayers=%ld, vocab=%ld", c.dim, c.nLayers, c.vocabSize);
  loaded.model = std::make_unique<VoxtralRealtimeModel>(c);
  if (c.quantization) {
    logger().info("Applying quantization: %ld-bit, group_size=%ld", c.quantization->bits, c.quantization->groupSize);
    const ml::QuantizeOptions options{static_cast<int>(c.quantization->groupSize), static_cast<int>(c.quantization->bits)};
    ml::quantize(*loaded.model, options, quantizationFilter(options.groupSize));
  }
  const ml::WeightMap weights = loadVoxtralWeights(folder);
  logger().info("Loaded %ld weight tensors", weights.size());
  ml::LoadOptions options;
  options.floatType = mx::float32;
  // Each step reads every weight: scales and biases as stored.
  options.keepQuantizationType = true;
  loaded.model->loadWeights(weights, options);
  // MLX arrays are lazy; evaluating them here places the work in loading instead of in the first
  // use.
  loaded.model->evalParameters();
  logger().info("Voxtral model loaded successfully");
  return loaded;
}

}  // namespace mirel::voxtral
