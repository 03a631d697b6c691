#pragma once
// From a model folder to a ready Voxtral model: config.json, then the model
// built and (when the configuration says so) quantised, then every
// ".safetensors" file below the folder loaded into it, strictly.
//
//   LoadedVoxtral loaded = loadVoxtralModel(folder);
//
// Every parameter must be in the files (packed weights, scales and biases of
// quantised layers included) with its declared shape, and every tensor must
// be a parameter: anything else fails naming the tensor, before any weight
// replaces another. Files are taken in sorted relative-path order; a tensor
// name in two files takes the later file's (logged). Float weights become
// float32; quantised layers' scales and biases stay as stored. Logs go to "VoxtralWeights" under "com.mirel.app".
#include <filesystem>
#include <memory>

#include "base/logging.h"
#include "ml/module.h"
#include "ml/quantization.h"
#include "voxtral/voxtral_config.h"
#include "voxtral/voxtral_realtime_model.h"

namespace mirel::voxtral {

struct LoadedVoxtral {
  std::unique_ptr<VoxtralRealtimeModel> model;
  VoxtralConfig config;
};

// Throws VoxtralConfigError (config.json), ml::LoadError (a weight file or a
// tensor that does not fit) or TranscriptionEngineError::loadFailed (no
// weight files, a folder that cannot be walked).
LoadedVoxtral loadVoxtralModel(const std::filesystem::path& folder);

// The union of the tensors of every ".safetensors" file below `folder`
// (exact, case-sensitive extension; file links followed, folder links not).
ml::WeightMap loadVoxtralWeights(const std::filesystem::path& folder);

// Which layers quantisation replaces: Linear and Embedding layers whose
// input width (embedding width) is a multiple of the group size.
ml::QuantizePredicate quantizationFilter(int groupSize);

// "VoxtralWeights" under "com.mirel.app": loading and downloading log here.
const base::Logger& voxtralWeightsLogger();

}  // namespace mirel::voxtral
