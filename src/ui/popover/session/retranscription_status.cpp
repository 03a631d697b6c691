/*
 * Forwards every query and command straight to the transcription service and keeps no copy of its
 * state. Two of the service's signals are merged into the one changed signal, which carries no
 * details, so listeners ask again for what they show.
 */
#include "ui/popover/session/retranscription_status.h"

#include "transcription/transcription_service.h"

namespace mirel::ui::popover {

TranscriptionServiceStatus::TranscriptionServiceStatus(transcription::TranscriptionService& service)
    : service_(service) {
  // The lambdas capture this, so the connections sit in a member, which is destroyed before the
  // base class's changed signal.
  connections_.emplace_back(service_.activeSessionIdChanged.connect([this] { changed.emit(); }));
  connections_.emplace_back(service_.progressStatusChanged.connect([this] { changed.emit(); }));
}

bool TranscriptionServiceStatus::isTranscribing(const base::Uuid& sessionId) const {
  return service_.isTranscribing(sessionId);
}
std::optional<std::string> TranscriptionServiceStatus::progressStatus() const { return service_.progressStatus(); }
void TranscriptionServiceStatus::cancelTranscription() { service_.cancelTranscription(); }
bool TranscriptionServiceStatus::isTranscribingAny() const { return service_.isTranscribing(); }
void TranscriptionServiceStatus::retranscribe(const base::Uuid& sessionId, const std::string& modelId) {
  service_.retranscribe(sessionId, modelId);
}

}  // namespace mirel::ui::popover
