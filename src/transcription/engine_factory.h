#pragma once
// Builds a new engine object for a model identifier's family. Re-transcription
// makes one per job, apart from the application's live engine. Families
// without a registered builder have no engine here.
//
//   EngineFactory engines;                               // Whisper built in
//   engines.setBuilder(TranscriptionEngineType::voxtral, [](const std::string&) { ... });
//   auto engine = engines.make(TranscriptionEngineType::whisper, "small");
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "transcription/transcription_engine.h"
#include "transcription/transcription_engine_type.h"

namespace mirel::transcription {

class EngineFactory {
 public:
  using Builder = std::function<std::shared_ptr<TranscriptionEngine>(const std::string& modelId)>;

  // Whisper: a WhisperService fixed to the identifier, over the process-wide
  // settings, catalogue and main queue.
  EngineFactory();

  // Replaces the family's builder; an empty one removes it.
  void setBuilder(TranscriptionEngineType type, Builder builder);
  // A new engine, or null when the family has none ("none" never has).
  std::shared_ptr<TranscriptionEngine> make(TranscriptionEngineType type, const std::string& modelId) const;

 private:
  std::map<TranscriptionEngineType, Builder> builders_;
};

}  // namespace mirel::transcription
