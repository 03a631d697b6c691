#pragma once
// The owner of the local chat models in memory: the five built-in models,
// loaded on first use (downloaded into the application data folder), at most
// two inferences at once and never two on one model, idle and least recently
// used models evicted before another loads, licence documents placed beside
// each snapshot, and each model's load progress told to its callback.
//
//   ModelPool pool({.loader = makeLocalModelLoader()});
//   pool.setStateCallback("qwen3", [](const ModelLoadState& s) { ... });   // called inside the pool
//   pool.preloadModel("qwen3");                                            // blocks; throws ModelPoolError
//   auto r = pool.run("qwen3", [&](ModelRunner& m, const ModelConfig& c) { return m.runChat(...); }, stop);
//
// Every call blocks its thread; run them off the main thread. One load per
// model is under way at a time: a second caller that needs the model waits
// for that load and shares its result, and runs that were waiting while a
// load failed get that failure (a run that comes after it loads again); the
// callback hears one sequence
// (loading, downloading..., then ready or error, nothing after the end).
// Waiters for a slot re-test every 50 ms; a freed slot goes to the earliest
// waiter that can run.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "llm/chat_model_pool.h"
#include "llm/model_load_state.h"

namespace mirel::llm {

// A loaded model as the pool holds it; shared with the runs that use it.
class ModelContainer {
 public:
  virtual ~ModelContainer() = default;
  virtual std::unique_ptr<ModelRunner> makeRunner() = 0;
};

// The runtime's side of a load: fetch the snapshot when needed and build the
// container. Throws with a description on failure.
class ModelLoader {
 public:
  struct Loaded {
    std::shared_ptr<ModelContainer> container;
    std::filesystem::path snapshotFolder;  // receives the licence documents
  };
  using Progress = std::function<void(double fraction)>;

  virtual ~ModelLoader() = default;
  virtual Loaded load(const ModelConfig& config, const Progress& progress) = 0;
  // Drops the array framework's buffer cache.
  virtual void clearBufferCache() {}
};

class ModelPool final : public ChatModelPool {
 public:
  using StateCallback = std::function<void(const ModelLoadState&)>;

  struct Options {
    std::shared_ptr<ModelLoader> loader;
    // Seconds on a monotonic clock (tests script it).
    std::function<double()> now;
    // Receives the pool's trace lines (standard output by default).
    std::function<void(const std::string&)> trace;
    // Installs the licence documents of a model id into a folder; the
    // shared table's by default.
    std::function<void(const std::string& modelId, const std::filesystem::path& folder)> installLicenses;
  };

  explicit ModelPool(Options options);
  ~ModelPool() override;

  // The fixed table of built-in models.
  static const std::map<std::string, ModelConfig>& builtInModels();

  std::map<std::string, ModelConfig> supportedModels() override;
  void runOperation(const std::string& modelName, const Operation& operation, std::stop_token stop) override;

  // The five entries sorted by id.
  std::vector<ModelConfig> availableModels() const;
  bool isModelLoaded(const std::string& id) const;
  std::optional<ModelConfig> getModelConfig(const std::string& id) const;
  // Loads the model without taking a slot. Throws ModelPoolError.
  void preloadModel(const std::string& id);
  void unloadModel(const std::string& id);
  void unloadAllModels();
  void setStateCallback(const std::string& id, StateCallback callback);
  void removeStateCallback(const std::string& id);

  // For tests and diagnostics.
  int runningInferences() const;
  std::set<std::string> runningModels() const;
  std::vector<std::string> cachedModels() const;

  static constexpr int kMaxConcurrentInferences = 2;
  static constexpr int kMaxCacheSize = 2;
  static constexpr double kMaxIdleSeconds = 300;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The loader on the local runtime: the snapshot of the model's repository
// (*.json, *.safetensors, *.jinja) from the model hub into
// <app data>/models/<repository>, gathered in a staging folder so an
// incomplete download never loads, then the model built from it.
std::shared_ptr<ModelLoader> makeLocalModelLoader();

}  // namespace mirel::llm
