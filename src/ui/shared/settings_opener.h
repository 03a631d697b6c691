#pragma once
// Opening the settings window from any view. The shell installs the hook
// that shows the window; a view that wants a particular tab sets it first,
// and the window takes it each time it is shown. Main thread only.
#include <functional>
#include <optional>
#include <string>

namespace mirel::ui::shared {

class SettingsOpener {
 public:
  using Hook = std::function<void()>;

  // Shows the settings window or brings it forward.
  void setHook(Hook hook) { hook_ = std::move(hook); }
  bool hasHook() const { return static_cast<bool>(hook_); }

  // Sets the pending tab when one is given ("tags", "voiceProfiles"), then
  // runs the hook. Without a hook it logs one line and does nothing else.
  void open(std::optional<std::string> tab = std::nullopt);

  void setPendingTab(std::optional<std::string> tab) { pendingTab_ = std::move(tab); }
  const std::optional<std::string>& pendingTab() const { return pendingTab_; }
  // The window, each time it is shown: the tab to select, then cleared.
  std::optional<std::string> takePendingTab();

 private:
  Hook hook_;
  std::optional<std::string> pendingTab_;
};

}  // namespace mirel::ui::shared
