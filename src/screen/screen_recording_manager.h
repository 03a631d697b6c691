#pragma once
// Screen recording of a session, as the recording controller drives it.
#include <filesystem>
#include <memory>
#include <optional>

#include "base/signal.h"
#include "base/uuid.h"

namespace mirel::screen {

class ScreenRecordingManager {
 public:
  struct Stopped {
    std::filesystem::path movie;
    std::filesystem::path folder;
  };
  virtual ~ScreenRecordingManager() = default;
  // True from the start's request (also while it is pending) to the stop's end.
  virtual bool isRecording() const = 0;
  // Blocking; throws (not enabled, already recording, capture failures).
  virtual std::filesystem::path startRecording(const base::Uuid& sessionId, bool force) = 0;
  // Blocking; nothing when no recording ran.
  virtual std::optional<Stopped> stopRecording() = 0;
  // The videos folder of the running recording; a caller whose stop failed
  // attaches it when it holds a movie, so no movie is orphaned.
  virtual std::optional<std::filesystem::path> directoryURL() const { return std::nullopt; }
  // Whether there is a display to record.
  virtual bool isAvailable() const { return false; }

  // isRecording changed; on the main thread.
  base::Signal<> changed;
};

// Not enabled: never records, start refuses.
std::shared_ptr<ScreenRecordingManager> makeDisabledScreenRecordingManager();

}  // namespace mirel::screen
