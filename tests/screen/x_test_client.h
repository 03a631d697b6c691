#pragma once
// A small X client for the desktop tests: a window over the whole screen,
// painted one solid colour, or a new colour many times a second.
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace mirel::test {

class PaintedScreen {
 public:
  // `display` null: $DISPLAY.
  explicit PaintedScreen(const char* display = nullptr) {
    conn_ = xcb_connect(display, nullptr);
    if (xcb_connection_has_error(conn_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    width_ = screen->width_in_pixels;
    height_ = screen->height_in_pixels;
    window_ = xcb_generate_id(conn_);
    const std::uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, width_, height_, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(conn_, window_);
    gc_ = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc_, window_, 0, nullptr);
    xcb_flush(conn_);
    ok_ = true;
  }
  ~PaintedScreen() {
    stopAnimation();
    if (conn_) xcb_disconnect(conn_);
  }
  bool ok() const { return ok_ && !xcb_connection_has_error(conn_); }

  void fill(std::uint32_t rgb) {
    const std::uint32_t value[] = {rgb};
    xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, value);
    const xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_)};
    xcb_poly_fill_rectangle(conn_, window_, gc_, 1, &all);
    // A round trip: the picture is on the screen when this returns.
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  }

  // Many small rectangles of many colours: a picture encoders find hard.
  void scatter(std::uint32_t seed) {
    std::uint32_t r = seed * 747796405u + 1;
    auto next = [&] { return r = r * 1664525u + 1013904223u; };
    std::vector<xcb_rectangle_t> rects(120);
    for (int colour = 0; colour < 48; ++colour) {
      const std::uint32_t value[] = {next() & 0xffffff};
      xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, value);
      for (auto& rect : rects) {
        rect = {static_cast<std::int16_t>(next() % width_), static_cast<std::int16_t>(next() % height_),
                static_cast<std::uint16_t>(4 + next() % 24), static_cast<std::uint16_t>(4 + next() % 24)};
      }
      xcb_poly_fill_rectangle(conn_, window_, gc_, static_cast<std::uint32_t>(rects.size()), rects.data());
    }
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  }

  // A new picture `hz` times a second until stopAnimation(): a solid colour,
  // or with `busy` scattered rectangles.
  void animate(int hz, bool busy = false) {
    stopAnimation();
    running_ = true;
    thread_ = std::thread([this, hz, busy] {
      std::uint32_t n = 0;
      const auto period = std::chrono::microseconds(1000000 / hz);
      auto next = std::chrono::steady_clock::now();
      while (running_) {
        ++n;
        if (busy) {
          scatter(n);
        } else {
          fill((n * 2654435761u) & 0xffffff);
        }
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stopAnimation() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  int width_ = 0, height_ = 0;
  bool ok_ = false;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace mirel::test
