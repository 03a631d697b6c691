#pragma once
// What the popover reads of the transcription-model catalogue: load state,
// the downloaded models, refresh and selection. The application passes the
// real ModelManager through ModelManagerCatalogue; tests pass their own.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/signal.h"

namespace mirel::transcription {
class ModelManager;
}

namespace mirel::ui::popover {

class ModelCatalogue {
 public:
  struct Row {
    std::string id, name;
    std::string sizeHint;
    // False for the catalogue's entry that stands for no transcription.
    bool transcribes = true;
    bool operator==(const Row&) const = default;
  };
  virtual ~ModelCatalogue() = default;
  virtual bool isModelLoading() const = 0;
  virtual bool isModelReady() const = 0;
  // Why the selected model failed to load; empty when it did not fail.
  virtual std::string loadError() const { return {}; }
  virtual std::vector<Row> downloadedModels() const = 0;
  // The whole catalogue in its order, downloaded or not.
  virtual std::vector<Row> models() const = 0;
  // The downloaded models that transcribe (without the audio-only entry).
  virtual std::vector<Row> transcriptionModels() const { return downloadedModels(); }
  virtual void refreshModels() = 0;
  virtual void selectModel(const std::string& id, const std::optional<std::string>& previous) = 0;
  // The model list or the load state changed.
  base::Signal<> changed;
};

class ModelManagerCatalogue final : public ModelCatalogue {
 public:
  explicit ModelManagerCatalogue(transcription::ModelManager& manager);
  ~ModelManagerCatalogue() override;
  bool isModelLoading() const override;
  bool isModelReady() const override;
  std::string loadError() const override;
  std::vector<Row> downloadedModels() const override;
  std::vector<Row> models() const override;
  std::vector<Row> transcriptionModels() const override;
  void refreshModels() override;
  void selectModel(const std::string& id, const std::optional<std::string>& previous) override;

 private:
  transcription::ModelManager& manager_;
  std::vector<base::ScopedConnection> connections_;
};

}  // namespace mirel::ui::popover
