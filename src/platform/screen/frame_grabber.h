#pragma once
// One picture of the main display at a time, as 32-bit pixels with the
// mouse pointer drawn in: from the X server (MIT-SHM), or under Wayland from
// the ScreenCast portal's PipeWire stream.
//
//   auto grabber = makeX11FrameGrabber();        // throws ScreenCaptureError
//   const Frame& f = grabber->grab();            // valid until the next grab
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/screen/display_geometry.h"

namespace mirel::platform::screen {

class ScreenCaptureError : public std::runtime_error {
 public:
  // noConnection: no display server to talk to; noDisplayAvailable: it has
  // no screen; connectionLost: it went away during a capture; failed: any
  // other refusal; refused: the user (or the desktop) did not allow it.
  enum class Kind { noConnection, noDisplayAvailable, connectionLost, failed, refused };
  ScreenCaptureError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Byte order of a pixel in memory; the fourth byte is undefined.
enum class PixelOrder { bgrx, rgbx };

// Rows of pixels, `stride` bytes apart.
struct Frame {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  PixelOrder order = PixelOrder::bgrx;
  std::size_t byteCount() const { return static_cast<std::size_t>(stride) * static_cast<std::size_t>(height); }
  // Already what the encoders take: BGRX rows width * 4 bytes apart.
  bool packedBgrx() const { return order == PixelOrder::bgrx && stride == width * 4; }
};

// Copies the frame as BGRX rows width * 4 bytes apart into `destination`
// (width * height * 4 bytes): the one copy a picture needs on its way.
void copyAsPackedBgrx(const Frame& frame, std::uint8_t* destination);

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

// Where the ScreenCast portal's restore token is kept between casts.
struct RestoreTokenStore {
  std::function<std::string()> load;
  std::function<void(const std::string&)> keep;
};

// The main output under Wayland: a ScreenCast portal session (one monitor,
// pointer embedded, kept with its restore token) and its PipeWire stream in
// shared-memory buffers. Blocks while the desktop asks for consent; throws
// ScreenCaptureError (refused when the user said no).
std::unique_ptr<FrameGrabber> makeScreenCastFrameGrabber(RestoreTokenStore tokens);

// Packed BGRX pixels of one picture.
struct PackedImage {
  std::vector<std::uint8_t> pixels;
  int width = 0;
  int height = 0;
};

// The newest picture of a screen cast this process runs; nullopt when none
// runs. A cast being set up is waited for up to `waitForStart`: a picture
// asked for at a recording's start then comes from its stream too. With
// `startExpected` one not begun yet is waited for as well (until it runs or
// fails).
std::optional<PackedImage> copyRunningScreenCastFrame(std::chrono::milliseconds waitForStart = {},
                                                      bool startExpected = false);

}  // namespace mirel::platform::screen
