#pragma once
// The two global hot keys: Alt+Space records, Ctrl+Space dictates.
#include <cstdint>
#include <functional>

namespace mirel::app {

class HotkeyManager {
 public:
  struct Actions {
    std::function<void()> recordingPressed;
    // The status of a refused Alt+Space registration.
    std::function<void(std::int32_t status)> recordingRegistrationFailed;
  };

  virtual ~HotkeyManager() = default;
  // Registers Alt+Space, and Ctrl+Space when `dictateEnabled`.
  virtual void setupHotkeys(Actions actions, bool dictateEnabled) = 0;
  // Registers or releases Ctrl+Space to follow the setting.
  virtual void updateDictateHotkey(bool dictateEnabled) = 0;
};

}  // namespace mirel::app
