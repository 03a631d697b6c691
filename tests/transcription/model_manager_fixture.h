/*
 * Lends its members to a model manager as dependencies and builds that manager on first use, so a
 * test can lay out folders and settings beforehand. Main-queue work runs when pumpUntil drives it,
 * while observers on the bus collect download states and count model changes. The manager is given
 * plain pointers to the members, so it has to be destroyed before them.
 */
#pragma once
// A catalogue over a private data folder, a manual main queue, its own event
// bus, an in-memory settings store and a small pool, with the events it
// posts recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "base/event_bus.h"
#include "base/manual_main_queue.h"
#include "base/settings_store.h"
#include "base/task_pool.h"
#include "common/constants.h"
#include "common/settings_keys.h"
#include "support/temp_env.h"
#include "transcription/model_manager.h"

namespace mirel::transcription::testing_support {

namespace fs = std::filesystem;

class ModelManagerFixture : public ::testing::Test {
 protected:
  ModelManager::Dependencies dependencies() {
    ModelManager::Dependencies d;
    d.mainQueue = &queue_;
    d.eventBus = &bus_;
    d.settings = &settings_;
    d.taskPool = &pool_;
    return d;
  }
  ModelManager& manager() {
    if (!manager_) manager_ = std::make_unique<ModelManager>(dependencies());
    return *manager_;
  }
  void rebuild(ModelManager::Dependencies d) {
    // The old manager goes before the new one is built; assignment alone would let both exist for
    // a moment on the same bus, settings and pool.
    manager_.reset();
    manager_ = std::make_unique<ModelManager>(std::move(d));
  }

  fs::path appData() const { return home_.dataHome() / "Mirel"; }
  fs::path whisperModels() const { return appData() / "models" / "mlx-community" / "whisper"; }
  void installFolder(const std::string& name, bool withConfig = true) {
    fs::create_directories(whisperModels() / name);
    if (withConfig) test::writeFile(whisperModels() / name / "config.json", "{}");
  }
  std::vector<std::string> ids(const std::vector<ModelManager::Model>& models) const {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.id);
    return out;
  }
  const ModelManager::Model* find(const std::string& id) {
    for (const auto& m : manager().models()) {
      if (m.id == id) return &m;
    }
    return nullptr;
  }
  // Runs the main queue, with its clock moving 10 ms a round, until `done`
  // holds (bounded, so a fault fails instead of hanging).
  template <class Pred>
  bool pumpUntil(Pred done) {
    // At most 30000 rounds, which is 300 s on the queue's clock and at least 30 s of real time;
    // the short sleeps let pool threads get on with their work.
    for (int i = 0; i < 30000; ++i) {
      queue_.runPending();
      queue_.advance(std::chrono::milliseconds(10));
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  // The marker tells a missing key from a stored empty string.
  std::string selected() const { return settings_.string(common::keys::selectedModel).value_or("<unset>"); }

  test::IsolatedHome home_;
  base::ManualMainQueue queue_;
  base::EventBus bus_;
  base::SettingsStore settings_{std::nullopt};
  base::TaskPool pool_{2};
  std::vector<ModelDownloadState> states_;
  int modelDidChange_ = 0;
  // Declared after the bus and the records it fills, so it is destroyed before them.
  base::ScopedObserver stateObserver_{bus_, std::string(common::Constants::modelDownloadStateDidChange),
                                      [this](const base::Event& e) {
                                        if (auto* s = e.objectAs<ModelDownloadState>()) states_.push_back(*s);
                                      }};
  base::ScopedObserver changeObserver_{bus_, std::string(common::Constants::modelDidChange),
                                       [this](const base::Event&) { ++modelDidChange_; }};
  // Kept last so that it is destroyed first, while the queue, bus, settings, pool and observers
  // still exist.
  std::unique_ptr<ModelManager> manager_;
};

}  // namespace mirel::transcription::testing_support
