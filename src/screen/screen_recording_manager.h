#pragma once
// Screen recording of a session, as the recording controller drives it.
#include <filesystem>
#include <memory>
#include <optional>

#include "base/uuid.h"

namespace mirel::screen {

class ScreenRecordingManager {
 public:
  struct Stopped {
    std::filesystem::path movie;
    std::filesystem::path folder;
  };
  virtual ~ScreenRecordingManager() = default;
  virtual bool isRecording() const = 0;
  // Blocking; throws (not enabled, already recording, capture failures).
  virtual std::filesystem::path startRecording(const base::Uuid& sessionId, bool force) = 0;
  // Blocking; nothing when no recording ran.
  virtual std::optional<Stopped> stopRecording() = 0;
};

// Not enabled: never records, start refuses.
std::shared_ptr<ScreenRecordingManager> makeDisabledScreenRecordingManager();

}  // namespace mirel::screen
