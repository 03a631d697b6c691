#pragma once
// A timed series of screenshots during a session.
#include <filesystem>
#include <memory>
#include <optional>

#include "base/uuid.h"

namespace mirel::screen {

class ScreenshotManager {
 public:
  virtual ~ScreenshotManager() = default;
  virtual bool isCapturing() const = 0;
  // Blocking; throws when the series cannot start.
  virtual void startCapture(const base::Uuid& sessionId) = 0;
  // Immediate; the folder, or nothing when no screenshot was taken.
  virtual std::optional<std::filesystem::path> stopCapture() = 0;
};

// Not enabled: never captures, start refuses.
std::shared_ptr<ScreenshotManager> makeDisabledScreenshotManager();

}  // namespace mirel::screen
