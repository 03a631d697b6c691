#pragma once
// The tray icon as the application core sees it: one of five images.
#include <string_view>

namespace mirel::app {

// The codes handed to updateStatusIcon; anything above 4 shows `failure`.
enum class StatusIcon : int { downloading = 0, idle = 1, active = 2, busy = 3, failure = 4 };

// The symbolic image name for a code ("arrow.down.circle", "waveform", ...).
constexpr std::string_view statusSymbolName(int code) {
  switch (code) {
    case 0: return "arrow.down.circle";
    case 1: return "waveform";
    case 2: return "waveform.circle.fill";
    case 3: return "ellipsis.circle";
    default: return "exclamationmark.triangle";
  }
}

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // Builds the icon and its popover (launch step 5); before that there is
  // no button to draw on.
  virtual void setUp() = 0;
  virtual bool hasButton() const = 0;
  virtual void setImage(std::string_view symbolName, std::string_view accessibilityDescription) = 0;
};

}  // namespace mirel::app
