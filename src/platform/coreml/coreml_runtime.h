#pragma once
// Runs compiled Core ML models (".mlmodelc" folders): load once, then predict
// from named multi-arrays to named multi-arrays, synchronously.
//
//   auto runtime = systemRuntime();
//   if (!runtime->available()) ...;                 // Linux: never
//   auto model = runtime->load(folder / "reader_P6.mlmodelc", ComputeUnits::cpuAndNeuralEngine);
//   FeatureMap out = model->predict({{"l11", l11}, {"mask", mask}});
//
// Linux has no Core ML runtime: the system runtime answers available() false
// and its load throws. Tests give engines runtimes of their own.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/coreml/multi_array.h"

namespace mirel::platform::coreml {

using FeatureMap = std::map<std::string, MultiArray>;

enum class ComputeUnits { cpuOnly, cpuAndGPU, cpuAndNeuralEngine, all };

class CompiledModel {
 public:
  virtual ~CompiledModel() = default;
  // The model's outputs for these inputs; throws what the runtime reports.
  virtual FeatureMap predict(const FeatureMap& inputs) = 0;
};

class CoreMLRuntime {
 public:
  virtual ~CoreMLRuntime() = default;
  virtual bool available() const = 0;
  // Throws when the folder does not hold a model this runtime can run.
  virtual std::unique_ptr<CompiledModel> load(const std::filesystem::path& folder, ComputeUnits units) = 0;
};

// The text the system runtime's load fails with on this system.
inline constexpr const char* kNoRuntimeMessage =
    "Compiled Core ML models cannot run on this system: Linux has no Core ML runtime.";

// The runtime of this system (shared; safe from any thread).
std::shared_ptr<CoreMLRuntime> systemRuntime();

}  // namespace mirel::platform::coreml
