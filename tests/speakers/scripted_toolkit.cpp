/*
 * Implements the toolkit interfaces by replaying a script shared with the test. The toolkit and
 * the diarizers it makes hold the same script, so they keep it alive and see changes the test
 * makes after they were created. Calls to prepare or make a diarizer are also recorded there, and
 * its mutex guards each access.
 */
#include "scripted_toolkit.h"

#include <stdexcept>

namespace mirel::speakers::test {

namespace {

struct ScriptedPair final : ModelPair {};

class ScriptedOffline final : public OfflineDiarizer {
 public:
  explicit ScriptedOffline(std::shared_ptr<ToolkitScript> s) : s_(std::move(s)) {}
  ToolkitResult process(std::span<const float>) override {
    std::lock_guard lock(s_->mutex);
    // Read at processing time, so a result set after the preparation is still the one returned.
    return s_->offline;
  }

 private:
  std::shared_ptr<ToolkitScript> s_;
};

class ScriptedOnline final : public OnlineDiarizer {
 public:
  ScriptedOnline(std::shared_ptr<ToolkitScript> s, int index) : s_(std::move(s)), index_(index) {}
  ToolkitResult diarize(std::span<const float> samples, int, double offset) override {
    // The callback is copied under the lock but run without it, so it may lock the script's mutex
    // itself without deadlocking. An exception it throws reaches the caller.
    std::function<ToolkitResult(std::span<const float>, double, int)> online;
    {
      std::lock_guard lock(s_->mutex);
      online = s_->online;
    }
    // With no callback set, each chunk yields an empty result.
    if (!online) return {};
    return online(samples, offset, index_);
  }
  std::optional<std::vector<float>> speakerEmbedding(const std::string& label) const override {
    std::lock_guard lock(s_->mutex);
    auto it = s_->managerEmbeddings.find(label);
    if (it == s_->managerEmbeddings.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::shared_ptr<ToolkitScript> s_;
  int index_;
};

class ScriptedToolkit final : public DiarizationToolkit {
 public:
  explicit ScriptedToolkit(std::shared_ptr<ToolkitScript> s) : s_(std::move(s)) {}
  std::optional<std::filesystem::path> modelFolder() const override {
    std::lock_guard lock(s_->mutex);
    return s_->folder;
  }
  bool modelsPresent() const override {
    std::lock_guard lock(s_->mutex);
    return s_->present;
  }
  std::unique_ptr<OfflineDiarizer> prepareOffline(const OfflineConfig& config) override {
    std::unique_lock lock(s_->mutex);
    ++s_->prepareCalls;
    s_->offlineConfigs.push_back(config);
    // The call is recorded before waiting, and this wakes a test waiting on `changed` to see it.
    // The wait lets go of the mutex, which release() needs to open the gate.
    s_->changed.notify_all();
    s_->changed.wait(lock, [&] { return !s_->holdPrepare; });
    // Checked after the gate, so a test can still choose failure while the call is held.
    if (s_->failPrepareOffline) throw std::runtime_error(*s_->failPrepareOffline);
    return std::make_unique<ScriptedOffline>(s_);
  }
  std::shared_ptr<const ModelPair> loadModelPair() override {
    std::lock_guard lock(s_->mutex);
    if (s_->failModelPair) throw std::runtime_error(*s_->failModelPair);
    return std::make_shared<ScriptedPair>();
  }
  std::unique_ptr<OnlineDiarizer> makeOnline(const RealtimeConfig& config,
                                             const std::shared_ptr<const ModelPair>&) override {
    std::lock_guard lock(s_->mutex);
    s_->realtimeConfigs.push_back(config);
    // Indices count from 0 in order of creation, letting the callback tell a second diarizer from
    // the first.
    return std::make_unique<ScriptedOnline>(s_, s_->onlineMade++);
  }

 private:
  std::shared_ptr<ToolkitScript> s_;
};

}  // namespace

std::unique_ptr<DiarizationToolkit> makeScriptedToolkit(std::shared_ptr<ToolkitScript> script) {
  return std::make_unique<ScriptedToolkit>(std::move(script));
}

}  // namespace mirel::speakers::test
