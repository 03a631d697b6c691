/*
 * Keeps one builder per engine family in a map, filled with Whisper at construction, and makes
 * engines by calling the builder found there.
 */
#include "transcription/engine_factory.h"

#include "transcription/whisper_service.h"

namespace mirel::transcription {

EngineFactory::EngineFactory() {
  builders_[TranscriptionEngineType::whisper] = [](const std::string& modelId) {
    return std::make_shared<WhisperService>(modelId);
  };
}

void EngineFactory::setBuilder(TranscriptionEngineType type, Builder builder) {
  // A stored empty function would throw when make calls it, so the entry is erased and make
  // returns null.
  if (builder) {
    builders_[type] = std::move(builder);
  } else {
    builders_.erase(type);
  }
}

std::shared_ptr<TranscriptionEngine> EngineFactory::make(TranscriptionEngineType type,
                                                         const std::string& modelId) const {
  if (type == TranscriptionEngineType::none) return nullptr;
  auto it = builders_.find(type);
  return it == builders_.end() ? nullptr : it->second(modelId);
}

}  // namespace mirel::transcription
