#pragma once
// The floating recording overlay. The core only shows, hides and feeds it.
#include <memory>

#include "session/transcript_state.h"

namespace mirel::app {

class OverlayWindow {
 public:
  virtual ~OverlayWindow() = default;
  // The live transcript it draws (launch step 4).
  virtual void setTranscriptState(std::shared_ptr<session::TranscriptState> state) = 0;
  // Builds the panel without showing it.
  virtual void preCreate() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  // One level for the waveform, when a waveform is on screen.
  virtual void addLevel(float level) = 0;
};

}  // namespace mirel::app
