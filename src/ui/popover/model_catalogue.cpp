/*
 * Forwards load state, refresh and selection calls straight to a ModelManager and turns its model
 * records into picker rows on each call, so no list is cached here. Both of the manager's signals
 * are merged into the single changed signal, after which listeners ask again for whatever they
 * show.
 */
#include "ui/popover/model_catalogue.h"

#include "transcription/model_manager.h"

namespace mirel::ui::popover {

ModelManagerCatalogue::ModelManagerCatalogue(transcription::ModelManager& manager) : manager_(manager) {
  // The handlers capture this, so the connections are kept as members. They belong to the derived
  // class and are therefore destroyed before the base's changed signal.
  connections_.emplace_back(manager_.modelsChanged.connect([this] { changed.emit(); }));
  connections_.emplace_back(manager_.loadStateChanged.connect([this] { changed.emit(); }));
}

ModelManagerCatalogue::~ModelManagerCatalogue() = default;

bool ModelManagerCatalogue::isModelLoading() const { return manager_.isModelLoading(); }
bool ModelManagerCatalogue::isModelReady() const { return manager_.isModelReady(); }
std::string ModelManagerCatalogue::loadError() const { return manager_.loadError(); }

std::vector<ModelCatalogue::Row> ModelManagerCatalogue::downloadedModels() const {
  std::vector<Row> rows;
  // Only what is on disk: a picker never offers a model that would download.
  for (const auto& model : manager_.downloadedModels()) {
    if (!model.isOnDisk) continue;
    rows.push_back({model.id, model.name, model.sizeHint, model.engineType != transcription::TranscriptionEngineType::none});
  }
  return rows;
}

std::vector<ModelCatalogue::Row> ModelManagerCatalogue::models() const {
  std::vector<Row> rows;
  // Unlike downloadedModels, nothing is filtered on isOnDisk, and the manager's order is kept.
  for (const auto& model : manager_.models())
    rows.push_back({model.id, model.name, model.sizeHint, model.engineType != transcription::TranscriptionEngineType::none});
  return rows;
}

std::vector<ModelCatalogue::Row> ModelManagerCatalogue::transcriptionModels() const {
  std::vector<Row> rows;
  for (const auto& model : manager_.downloadedModels()) {
    // Rows here carry only id and name: sizeHint stays empty, and transcribes keeps its default of
    // true, which holds because engine type none is filtered out.
    if (model.isOnDisk && model.engineType != transcription::TranscriptionEngineType::none)
      rows.push_back({model.id, model.name});
  }
  return rows;
}

void ModelManagerCatalogue::refreshModels() { manager_.refreshModels(); }

void ModelManagerCatalogue::selectModel(const std::string& id, const std::optional<std::string>& previous) {
  manager_.selectModel(id, previous);
}

}  // namespace mirel::ui::popover
