#pragma once
// Failures of the model catalogue; what() is the text the settings window
// shows after "Failed to download <name>: ".
#include <stdexcept>
#include <string>

namespace mirel::transcription {

class ModelError : public std::runtime_error {
 public:
  enum class Kind {
    downloadTimeout,
    modelNotFound,
    cannotDeleteActiveModel,
    invalidModelFolder,
    duplicateModelId,
    customModelsNotSaved,
    invalidRepository,
    invalidVariant,
  };

  static ModelError downloadTimeout(const std::string& modelId);
  static ModelError modelNotFound(const std::string& modelId);
  static ModelError cannotDeleteActiveModel();
  static ModelError invalidModelFolder();
  static ModelError duplicateModelId(const std::string& modelId);
  // The custom model list could not be written; `reason` says why.
  static ModelError customModelsNotSaved(const std::string& reason);
  // What a user typed for a hub model, refused before anything is stored.
  static ModelError invalidRepository(const std::string& repoId);
  static ModelError invalidVariant(const std::string& variant);

  Kind kind() const { return kind_; }
  const std::string& modelId() const { return modelId_; }

 private:
  ModelError(Kind kind, std::string modelId, const std::string& description)
      : std::runtime_error(description), kind_(kind), modelId_(std::move(modelId)) {}

  Kind kind_;
  std::string modelId_;
};

}  // namespace mirel::transcription
