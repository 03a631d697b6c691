/*
 * Keeps one failure reason per session in a single process-wide map, where a newer reason replaces
 * the older and a session without one reads as an empty string.
 */
#include "transcription/ai_failure_notes.h"

#include <utility>

namespace mirel::transcription {

AiFailureNotes& AiFailureNotes::shared() {
  static AiFailureNotes notes;
  return notes;
}

void AiFailureNotes::record(const base::Uuid& sessionId, std::string reason) {
  reasons_[sessionId] = std::move(reason);
}

void AiFailureNotes::clear(const base::Uuid& sessionId) { reasons_.erase(sessionId); }

std::string AiFailureNotes::reason(const base::Uuid& sessionId) const {
  auto it = reasons_.find(sessionId);
  return it == reasons_.end() ? std::string() : it->second;
}

}  // namespace mirel::transcription
