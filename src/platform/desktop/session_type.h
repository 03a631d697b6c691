#pragma once
// Which kind of graphical session this process runs in: under Wayland,
// what reaches outside the application's own windows (screen pictures, hot
// keys, typing into other windows) goes through the desktop portals, while
// the windows themselves stay on XWayland.
#include <string>

namespace mirel::platform::desktop {

enum class SessionType { x11, wayland };

// $XDG_SESSION_TYPE when it says "wayland" or "x11"; otherwise Wayland when
// $WAYLAND_DISPLAY names a display.
SessionType sessionType();
inline bool waylandSession() { return sessionType() == SessionType::wayland; }
std::string sessionTypeName(SessionType type);

}  // namespace mirel::platform::desktop
