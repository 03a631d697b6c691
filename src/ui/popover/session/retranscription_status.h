#pragma once
// What the session detail reads of re-transcription: whether a session is
// being transcribed again, the job's progress text, and cancelling it. The
// application passes the real TranscriptionService through
// TranscriptionServiceStatus; tests pass their own.
#include <optional>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/uuid.h"

namespace mirel::transcription {
class TranscriptionService;
}

namespace mirel::ui::popover {

class RetranscriptionStatus {
 public:
  virtual ~RetranscriptionStatus() = default;
  virtual bool isTranscribing(const base::Uuid& sessionId) const = 0;
  virtual std::optional<std::string> progressStatus() const = 0;
  virtual void cancelTranscription() = 0;
  // Whether any session is being transcribed again.
  virtual bool isTranscribingAny() const { return false; }
  // Starts transcribing the session's audio again with the model; returns at once.
  virtual void retranscribe(const base::Uuid& sessionId, const std::string& modelId) {}
  // The active session or the progress text changed; on the main thread.
  base::Signal<> changed;
};

class TranscriptionServiceStatus final : public RetranscriptionStatus {
 public:
  explicit TranscriptionServiceStatus(transcription::TranscriptionService& service);
  bool isTranscribing(const base::Uuid& sessionId) const override;
  std::optional<std::string> progressStatus() const override;
  void cancelTranscription() override;
  bool isTranscribingAny() const override;
  void retranscribe(const base::Uuid& sessionId, const std::string& modelId) override;

 private:
  transcription::TranscriptionService& service_;
  std::vector<base::ScopedConnection> connections_;
};

}  // namespace mirel::ui::popover
