/*
 * Asks the X server which window manager is running. windowManagerName finds the root window of
 * the default screen, follows its check property to the manager's own window and reads the name
 * there; the helpers each send one request and wait for its reply. A failed connection, a missing
 * property or a stale window all end in an empty name.
 */
#include "platform/input/window_manager.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace mirel::platform::input {

namespace {

// On xcb, not Xlib: a stale window answers with an error reply here rather
// than through Xlib's process-wide error handler.
struct ConnectionCloser {
  // xcb_connect returns an object even when connecting fails, and that too must be disconnected.
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

// The 0 lets the server create a missing atom, so XCB_ATOM_NONE means the request itself failed.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr),
      &std::free);
  return reply ? reply->atom : XCB_ATOM_NONE;
}

std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> property(xcb_connection_t* c, xcb_window_t w,
                                                                         xcb_atom_t name, xcb_atom_t type) {
  // The length counts 32-bit units: at most 1024 bytes are read and a longer value is cut.
  return {xcb_get_property_reply(c, xcb_get_property(c, 0, w, name, type, 0, 256), nullptr), &std::free};
}

std::optional<xcb_window_t> windowProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name) {
  auto reply = property(c, w, name, XCB_ATOM_WINDOW);
  // A missing property still gets a reply, with no type and no data, so the value is read only
  // after these checks.
  if (!reply || reply->type != XCB_ATOM_WINDOW || reply->format != 32 || xcb_get_property_value_length(reply.get()) != 4)
    return std::nullopt;
  return *static_cast<xcb_window_t*>(xcb_get_property_value(reply.get()));
}

std::string textProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type) {
  auto reply = property(c, w, name, type);
  if (!reply || reply->type != type || reply->format != 8) return {};
  // The value has no terminating zero, so its length must be passed.
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                     static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

}  // namespace

std::string windowManagerName(const char* displayName) {
  int screenNumber = 0;
  Connection c(xcb_connect(displayName, &screenNumber));
  if (!c || xcb_connection_has_error(c.get())) return {};
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return {};
  const xcb_window_t root = screens.data->root;
  // A stale check window would be a dead manager's: it must point at itself.
  const xcb_atom_t check = atom(c.get(), "_NET_SUPPORTING_WM_CHECK");
  const auto child = windowProperty(c.get(), root, check);
  // If the child is gone, the inner result is absent and differs from child, so one comparison
  // covers both a dead window and one pointing elsewhere.
  if (!child || windowProperty(c.get(), *child, check) != child) return {};
  std::string name = textProperty(c.get(), *child, atom(c.get(), "_NET_WM_NAME"), atom(c.get(), "UTF8_STRING"));
  // The older property is the fallback; its STRING type is Latin-1, not UTF-8.
  if (name.empty()) name = textProperty(c.get(), *child, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
  return name;
}

}  // namespace mirel::platform::input
