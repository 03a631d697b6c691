#include <stdexcept>

#include "screen/screen_recording_manager.h"
#include "screen/screenshot_manager.h"

namespace mirel::screen {

namespace {

class DisabledScreenRecording final : public ScreenRecordingManager {
 public:
  bool isRecording() const override { return false; }
  std::filesystem::path startRecording(const base::Uuid&, bool) override {
    throw std::runtime_error("Screen recording is not enabled");
  }
  std::optional<Stopped> stopRecording() override { return std::nullopt; }
};

class DisabledScreenshots final : public ScreenshotManager {
 public:
  bool isCapturing() const override { return false; }
  void startCapture(const base::Uuid&) override { throw std::runtime_error("Screenshots are not enabled"); }
  std::optional<std::filesystem::path> stopCapture() override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<ScreenRecordingManager> makeDisabledScreenRecordingManager() {
  return std::make_shared<DisabledScreenRecording>();
}
std::shared_ptr<ScreenshotManager> makeDisabledScreenshotManager() { return std::make_shared<DisabledScreenshots>(); }

}  // namespace mirel::screen
