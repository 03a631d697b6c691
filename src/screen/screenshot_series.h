#pragma once
// The screenshot manager: a series of JPEG screenshots of the main display
// for a session in <sessions>/<UUID>/screenshots, the first at the start and
// then one per interval on a repeating main-queue timer. The picture is
// grabbed on the task pool; numbering and writing run on the main thread. A
// series numbers on from the highest screenshot in the folder, so an earlier
// series is never overwritten.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/logging.h"
#include "base/main_queue.h"
#include "base/settings_store.h"
#include "base/task_pool.h"
#include "screen/screenshot_manager.h"

namespace mirel::screen {

// One captured picture, BGRX.
struct ScreenImage {
  std::vector<std::uint8_t> pixels;
  int width = 0;
  int height = 0;
  int stride = 0;
};

// Whether a screen can be captured: an X display, or a Wayland session (the
// portals are asked when a capture starts).
bool screenAvailable();

class ScreenshotSeries final : public ScreenshotManager {
 public:
  static constexpr double kJpegQuality = 0.85;

  struct Deps {
    base::SettingsStore* settings = nullptr;  // the standard store when null
    std::shared_ptr<base::MainQueue> queue;   // the shared queue when null
    base::TaskPool* pool = nullptr;           // the shared pool when null
    std::function<std::optional<std::filesystem::path>()> sessionsDirectory;
    // One picture of the main display; throws when there is none.
    std::function<ScreenImage()> capture;
    // Writes the picture as a JPEG file at the quality (0...1); throws.
    std::function<void(const ScreenImage&, const std::filesystem::path&, double)> saveJPEG;
    std::function<bool()> displayAvailable;
  };

  ScreenshotSeries() : ScreenshotSeries(Deps{}) {}
  explicit ScreenshotSeries(Deps deps);
  ~ScreenshotSeries() override;

  bool isCapturing() const override;
  void startCapture(const base::Uuid& sessionId) override;
  std::optional<std::filesystem::path> stopCapture() override;
  bool isAvailable() const override;

  // The X display's picture, grabbed afresh.
  static ScreenImage captureX11();
  // Under Wayland the newest picture of this process's screen cast while one
  // runs, else the Screenshot portal's; elsewhere captureX11.
  // `castStarting`: a screen recording is starting beside the series.
  static ScreenImage captureScreen(bool castStarting = false);

 private:
  struct Series;
  void captureOnPool(std::shared_ptr<Series> series);
  void numberAndWrite(const std::shared_ptr<Series>& series, base::TaskResult<ScreenImage> image);  // main thread

  base::Logger logger_{"ScreenshotManager"};
  Deps deps_;
  bool defaultCapture_ = false;
  base::SettingsStore& settings_;
  std::shared_ptr<base::MainQueue> queue_;
  base::TaskPool& pool_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  mutable std::mutex mutex_;
  std::shared_ptr<Series> current_;  // main thread writes
};

}  // namespace mirel::screen
