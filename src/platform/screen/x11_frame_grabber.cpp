#include <sys/ipc.h>
#include <sys/shm.h>

#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/screen/frame_grabber.h"

namespace mirel::platform::screen {

namespace {

using Kind = ScreenCaptureError::Kind;

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> own(T* reply) {
  return Reply<T>(reply, &std::free);
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

Rect crtcRect(xcb_connection_t* c, xcb_randr_crtc_t crtc) {
  if (crtc == XCB_NONE) return {};
  auto info = own(xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtc, XCB_CURRENT_TIME), nullptr));
  if (!info || info->width == 0 || info->height == 0) return {};
  return {info->x, info->y, info->width, info->height};
}

Rect outputRect(xcb_connection_t* c, xcb_randr_output_t output) {
  if (output == XCB_NONE) return {};
  auto info = own(xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, output, XCB_CURRENT_TIME), nullptr));
  if (!info) return {};
  return crtcRect(c, info->crtc);
}

// The primary output, else the first output showing something; empty when
// RandR has neither (or is missing).
Rect mainOutputRect(xcb_connection_t* c, xcb_window_t root) {
  auto version = own(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 3), nullptr));
  if (!version) return {};
  auto primary = own(xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, root), nullptr));
  if (primary) {
    const Rect r = outputRect(c, primary->output);
    if (r.width > 0) return r;
  }
  auto resources = own(xcb_randr_get_screen_resources_current_reply(
      c, xcb_randr_get_screen_resources_current(c, root), nullptr));
  if (!resources) return {};
  const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
  const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
  for (int i = 0; i < count; ++i) {
    const Rect r = outputRect(c, outputs[i]);
    if (r.width > 0) return r;
  }
  return {};
}

int bitsPerPixel(const xcb_setup_t* setup, std::uint8_t depth) {
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
    if (it.data->depth == depth) return it.data->bits_per_pixel;
  return 0;
}

class X11FrameGrabber final : public FrameGrabber {
 public:
  X11FrameGrabber() {
    int screenNumber = 0;
    conn_ = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(conn_)) {
      xcb_disconnect(conn_);
      conn_ = nullptr;
      throw ScreenCaptureError(Kind::noConnection, "Cannot connect to the X display");
    }
    try {
      open(screenNumber);
    } catch (...) {
      close();
      throw;
    }
  }

  ~X11FrameGrabber() override { close(); }

  PixelSize size() const override { return {rect_.width, rect_.height}; }

  const Frame& grab() override {
    if (xcb_connection_has_error(conn_)) throw ScreenCaptureError(Kind::connectionLost, "The X display connection was lost");
    xcb_generic_error_t* error = nullptr;
    auto reply = own(xcb_shm_get_image_reply(
        conn_,
        xcb_shm_get_image(conn_, root_, static_cast<std::int16_t>(rect_.x), static_cast<std::int16_t>(rect_.y),
                          static_cast<std::uint16_t>(rect_.width), static_cast<std::uint16_t>(rect_.height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
        &error));
    if (!reply) {
      const int code = error ? error->error_code : 0;
      std::free(error);
      if (xcb_connection_has_error(conn_))
        throw ScreenCaptureError(Kind::connectionLost, "The X display connection was lost");
      throw ScreenCaptureError(Kind::failed, "The X server refused the screen image (error " + std::to_string(code) + ")");
    }
    if (hasXFixes_) drawPointer();
    return frame_;
  }

 private:
  void open(int screenNumber) {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    auto it = xcb_setup_roots_iterator(setup);
    for (int i = 0; it.rem && i < screenNumber; ++i) xcb_screen_next(&it);
    if (!it.rem || !it.data)
      throw ScreenCaptureError(Kind::noDisplayAvailable, "No display available for recording");
    const xcb_screen_t* screen = it.data;
    root_ = screen->root;
    if (bitsPerPixel(setup, screen->root_depth) != 32 || screen->root_depth < 24)
      throw ScreenCaptureError(Kind::failed, "The X screen does not use 32-bit pixels");

    auto shm = own(xcb_shm_query_version_reply(conn_, xcb_shm_query_version(conn_), nullptr));
    if (!shm) throw ScreenCaptureError(Kind::failed, "The X server has no MIT-SHM extension");
    auto fixes = own(xcb_xfixes_query_version_reply(conn_, xcb_xfixes_query_version(conn_, 4, 0), nullptr));
    hasXFixes_ = fixes && fixes->major_version >= 1;

    rect_ = mainOutputRect(conn_, root_);
    if (rect_.width <= 0 || rect_.height <= 0) rect_ = {0, 0, screen->width_in_pixels, screen->height_in_pixels};
    // An output partly outside the root window would make every grab fail.
    rect_.x = std::clamp(rect_.x, 0, static_cast<int>(screen->width_in_pixels));
    rect_.y = std::clamp(rect_.y, 0, static_cast<int>(screen->height_in_pixels));
    rect_.width = std::min(rect_.width, screen->width_in_pixels - rect_.x);
    rect_.height = std::min(rect_.height, screen->height_in_pixels - rect_.y);
    if (rect_.width <= 0 || rect_.height <= 0)
      throw ScreenCaptureError(Kind::noDisplayAvailable, "No display available for recording");

    const std::size_t bytes = static_cast<std::size_t>(rect_.width) * static_cast<std::size_t>(rect_.height) * 4;
    shmId_ = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shmId_ < 0) throw ScreenCaptureError(Kind::failed, std::string("Cannot create a shared memory segment: ") + std::strerror(errno));
    void* memory = ::shmat(shmId_, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
      const int err = errno;
      ::shmctl(shmId_, IPC_RMID, nullptr);
      shmId_ = -1;
      throw ScreenCaptureError(Kind::failed, std::string("Cannot attach a shared memory segment: ") + std::strerror(err));
    }
    pixels_ = static_cast<std::uint8_t*>(memory);
    segment_ = xcb_generate_id(conn_);
    xcb_generic_error_t* error = xcb_request_check(conn_, xcb_shm_attach_checked(conn_, segment_, static_cast<std::uint32_t>(shmId_), 0));
    // Both sides are attached (or the server refused): the segment goes when
    // the last one detaches, so a crash leaks nothing.
    ::shmctl(shmId_, IPC_RMID, nullptr);
    if (error) {
      std::free(error);
      segment_ = 0;
      throw ScreenCaptureError(Kind::failed, "The X server cannot attach the shared memory segment");
    }
    frame_ = Frame{pixels_, rect_.width, rect_.height, rect_.width * 4};
  }

  void close() {
    if (conn_ && segment_ && !xcb_connection_has_error(conn_)) xcb_shm_detach(conn_, segment_);
    if (pixels_) ::shmdt(pixels_);
    pixels_ = nullptr;
    if (conn_) xcb_disconnect(conn_);
    conn_ = nullptr;
  }

  // The pointer image is premultiplied ARGB: out = cursor + frame * (1 - alpha).
  void drawPointer() {
    auto cursor = own(xcb_xfixes_get_cursor_image_reply(conn_, xcb_xfixes_get_cursor_image(conn_), nullptr));
    if (!cursor) return;
    const std::uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
    const int left = cursor->x - cursor->xhot - rect_.x;
    const int top = cursor->y - cursor->yhot - rect_.y;
    for (int row = 0; row < cursor->height; ++row) {
      const int y = top + row;
      if (y < 0 || y >= rect_.height) continue;
      for (int col = 0; col < cursor->width; ++col) {
        const int x = left + col;
        if (x < 0 || x >= rect_.width) continue;
        const std::uint32_t argb = image[row * cursor->width + col];
        const std::uint32_t alpha = argb >> 24;
        if (alpha == 0) continue;
        std::uint8_t* dst = pixels_ + static_cast<std::size_t>(y) * frame_.stride + static_cast<std::size_t>(x) * 4;
        for (int ch = 0; ch < 3; ++ch) {
          const std::uint32_t src = (argb >> (8 * ch)) & 0xff;
          dst[ch] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, src + dst[ch] * (255 - alpha) / 255));
        }
      }
    }
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  Rect rect_;
  bool hasXFixes_ = false;
  int shmId_ = -1;
  xcb_shm_seg_t segment_ = 0;
  std::uint8_t* pixels_ = nullptr;
  Frame frame_;
};

}  // namespace

std::unique_ptr<FrameGrabber> makeX11FrameGrabber() { return std::make_unique<X11FrameGrabber>(); }

bool x11DisplayAvailable() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const bool ok = xcb_connection_has_error(c) == 0;
  xcb_disconnect(c);
  return ok;
}

}  // namespace mirel::platform::screen
