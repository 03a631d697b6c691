/*
 * Tells Wayland from X11 by environment variables alone, read afresh at each call.
 */
#include "platform/desktop/session_type.h"

#include <cstdlib>

namespace mirel::platform::desktop {

SessionType sessionType() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const std::string declared = type ? type : "";
  if (declared == "wayland") return SessionType::wayland;
  if (declared == "x11") return SessionType::x11;
  // Reached when the declared type is unset or something else, such as "tty"; an empty display
  // name counts as X11.
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display && *display ? SessionType::wayland : SessionType::x11;
}

std::string sessionTypeName(SessionType type) { return type == SessionType::wayland ? "Wayland" : "X11"; }

}  // namespace mirel::platform::desktop
