/*
 * Builds each catalogue error from its kind, the model id where the case concerns a known model,
 * and a finished sentence that what() returns.
 */
#include "transcription/model_error.h"

namespace mirel::transcription {

ModelError ModelError::downloadTimeout(const std::string& modelId) {
  return {Kind::downloadTimeout, modelId, "Download timed out for model '" + modelId + "'."};
}
ModelError ModelError::modelNotFound(const std::string& modelId) {
  return {Kind::modelNotFound, modelId, "Model '" + modelId + "' not found or already deleted."};
}
ModelError ModelError::cannotDeleteActiveModel() {
  // No id is passed, so modelId() is empty and callers tell the case by kind().
  return {Kind::cannotDeleteActiveModel, {},
          "Cannot delete the currently active model. Please select a different model first."};
}
ModelError ModelError::invalidModelFolder() {
  return {Kind::invalidModelFolder, {},
          "Invalid model folder. The folder must contain a config.json file."};
}

ModelError ModelError::duplicateModelId(const std::string& modelId) {
  // newCustomModelId throws this when its draws run out, naming the last id it drew.
  return {Kind::duplicateModelId, modelId,
          "A model with the identifier '" + modelId + "' already exists. Please try again."};
}
ModelError ModelError::customModelsNotSaved(const std::string& reason) {
  // The reason is the what() of the error that ended the save.
  return {Kind::customModelsNotSaved, {}, "Failed to save custom models: " + reason};
}

ModelError ModelError::invalidRepository(const std::string& repoId) {
  // The refused text appears only in the message; there is no model yet, so modelId() stays empty.
  return {Kind::invalidRepository, {},
          "Invalid repository '" + repoId + "': expected owner/name with letters, digits, '.', '_' or '-'."};
}
ModelError ModelError::invalidVariant(const std::string& variant) {
  return {Kind::invalidVariant, {},
          "Invalid variant '" + variant + "': expected a folder inside the repository, without '.', '..' or '\\'."};
}

}  // namespace mirel::transcription
