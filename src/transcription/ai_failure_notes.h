#pragma once
// Why the last AI generation for a session failed, kept for the session's
// AI Summary tab: a failure in the background (after a recording) or from a
// menu shows there whenever the session is opened, until a generation for
// it works. Kept for this run of the application only.
//
// Main thread only.
#include <map>
#include <string>

#include "base/uuid.h"

namespace mirel::transcription {

class AiFailureNotes {
 public:
  static AiFailureNotes& shared();

  // `reason` names the cause and the next step.
  void record(const base::Uuid& sessionId, std::string reason);
  void clear(const base::Uuid& sessionId);
  // Empty when the last generation worked or none ran.
  std::string reason(const base::Uuid& sessionId) const;

 private:
  std::map<base::Uuid, std::string> reasons_;
};

}  // namespace mirel::transcription
