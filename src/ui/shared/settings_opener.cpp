/*
 * Keeps a requested tab in pendingTab_ until the shown window takes it.
 */
#include "ui/shared/settings_opener.h"

#include "base/logging.h"

namespace mirel::ui::shared {

void SettingsOpener::open(std::optional<std::string> tab) {
  if (tab) pendingTab_ = std::move(tab);
  if (!hook_) {
    base::Logger("Settings").info("The settings window is not available in this build");
    return;
  }
  hook_();
}

std::optional<std::string> SettingsOpener::takePendingTab() {
  auto tab = std::move(pendingTab_);
  // A moved-from optional still holds a value, so without this the next take would return one.
  pendingTab_.reset();
  return tab;
}

}  // namespace mirel::ui::shared
