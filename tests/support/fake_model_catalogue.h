#pragma once
// A model catalogue whose load state and downloaded rows a test sets, and
// which records every selection it is asked for.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ui/popover/model_catalogue.h"

namespace mirel::test {

class FakeModelCatalogue final : public ui::popover::ModelCatalogue {
 public:
  bool loading = false, ready = true;
  std::vector<Row> rows{{"base", "Whisper Base"}};
  // The whole catalogue; empty: the downloaded rows.
  std::vector<Row> catalogue;
  std::vector<std::pair<std::string, std::optional<std::string>>> selections;
  int refreshes = 0;

  bool isModelLoading() const override { return loading; }
  bool isModelReady() const override { return ready; }
  std::string error;
  std::string loadError() const override { return error; }
  std::vector<Row> downloadedModels() const override { return rows; }
  std::vector<Row> models() const override { return catalogue.empty() ? rows : catalogue; }
  // Downloaded rows that stand for no transcription.
  std::set<std::string> audioOnly;
  std::vector<Row> transcriptionModels() const override {
    std::vector<Row> out;
    for (const auto& row : rows)
      if (!audioOnly.contains(row.id)) out.push_back(row);
    return out;
  }
  void refreshModels() override { ++refreshes; }
  void selectModel(const std::string& id, const std::optional<std::string>& previous) override {
    selections.emplace_back(id, previous);
  }
  void setLoadState(bool isLoading, bool isReady) {
    loading = isLoading;
    ready = isReady;
    changed.emit();
  }
};

}  // namespace mirel::test
