#pragma once
// One picture of the main display at a time, as 32-bit BGRX pixels with the
// mouse pointer drawn in.
//
//   auto grabber = makeX11FrameGrabber();        // throws ScreenCaptureError
//   const Frame& f = grabber->grab();            // valid until the next grab
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/screen/display_geometry.h"

namespace mirel::platform::screen {

class ScreenCaptureError : public std::runtime_error {
 public:
  // noConnection: no display server to talk to; noDisplayAvailable: it has
  // no screen; connectionLost: it went away during a capture; failed: any
  // other refusal.
  enum class Kind { noConnection, noDisplayAvailable, connectionLost, failed };
  ScreenCaptureError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Rows of BGRX pixels, `stride` bytes apart; the X byte is undefined.
struct Frame {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  std::size_t byteCount() const { return static_cast<std::size_t>(stride) * static_cast<std::size_t>(height); }
};

class FrameGrabber {
 public:
  virtual ~FrameGrabber() = default;
  // The captured rectangle's size in pixels; fixed for the grabber's life.
  virtual PixelSize size() const = 0;
  // Blocks for one capture. Throws ScreenCaptureError; after connectionLost
  // every further grab throws too.
  virtual const Frame& grab() = 0;
};

// The X display named by $DISPLAY: the RandR primary output's rectangle, else
// the first output that shows something, else the whole root window. Pixels
// travel through a MIT-SHM segment. Throws ScreenCaptureError.
std::unique_ptr<FrameGrabber> makeX11FrameGrabber();

// True when an X display can be opened for capture.
bool x11DisplayAvailable();

}  // namespace mirel::platform::screen
