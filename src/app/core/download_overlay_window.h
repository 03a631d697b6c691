#pragma once
// The small panel that shows a model download's progress.
#include <string>

namespace mirel::app {

class DownloadOverlayWindow {
 public:
  virtual ~DownloadOverlayWindow() = default;
  // Shows the panel, building it when missing.
  virtual void show() = 0;
  virtual void update(double progress, const std::string& status, bool indeterminate) = 0;
  virtual void hide() = 0;
};

}  // namespace mirel::app
