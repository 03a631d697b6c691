/*
 * Builds the pool's errors, pairing each kind with a finished message: loadFailed with "qwen3" and
 * "disk full" reads "Failed to load model 'qwen3': disk full".
 */
#include "llm/model_pool_error.h"

namespace mirel::llm {

ModelPoolError ModelPoolError::unknownModel(const std::string& identifier) {
  return ModelPoolError(Kind::unknownModel, "Unknown model: " + identifier);
}

ModelPoolError ModelPoolError::loadFailed(const std::string& identifier, const std::string& reason) {
  return ModelPoolError(Kind::loadFailed, "Failed to load model '" + identifier + "': " + reason);
}

ModelPoolError ModelPoolError::inferenceError(const std::string& message) {
  return ModelPoolError(Kind::inferenceError, "Inference error: " + message);
}

}  // namespace mirel::llm
