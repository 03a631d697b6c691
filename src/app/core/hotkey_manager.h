#pragma once
// The two global hot keys: one records (Ctrl+Alt+Space), one held dictates
// (Super+Alt+Space); common/hotkey_names.h holds the chords.
#include <cstdint>
#include <functional>
#include <string>

#include "common/hotkey_names.h"

namespace mirel::app {

class HotkeyManager {
 public:
  struct Actions {
    std::function<void()> recordingPressed;
    // The status of a refused registration of the recording key.
    std::function<void(std::int32_t status)> recordingRegistrationFailed;
  };

  virtual ~HotkeyManager() = default;
  // Registers the recording key, and the dictation key when `dictateEnabled`.
  virtual void setupHotkeys(Actions actions, bool dictateEnabled) = 0;
  // Registers or releases the dictation key to follow the setting.
  virtual void updateDictateHotkey(bool dictateEnabled) = 0;
  // The alert's text when the recording key was refused: the chord, and
  // the program that most likely holds it when that can be known.
  virtual std::string recordingFailureMessage() const {
    return "Could not register the global hotkey (" + common::hotkeyDisplayName(common::kRecordingHotkey) +
           "). It may be in use by another application.";
  }
};

}  // namespace mirel::app
