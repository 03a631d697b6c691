#include "transcription/model_error.h"

namespace mirel::transcription {

ModelError ModelError::downloadTimeout(const std::string& modelId) {
  return {Kind::downloadTimeout, modelId, "Download timed out for model '" + modelId + "'."};
}
ModelError ModelError::modelNotFound(const std::string& modelId) {
  return {Kind::modelNotFound, modelId, "Model '" + modelId + "' not found or already deleted."};
}
ModelError ModelError::cannotDeleteActiveModel() {
  return {Kind::cannotDeleteActiveModel, {},
          "Cannot delete the currently active model. Please select a different model first."};
}
ModelError ModelError::invalidModelFolder() {
  return {Kind::invalidModelFolder, {},
          "Invalid model folder. The folder must contain a config.json file."};
}

}  // namespace mirel::transcription
