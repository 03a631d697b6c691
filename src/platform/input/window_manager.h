#pragma once
// The running window manager's name, as it announces itself to clients
// (EWMH _NET_SUPPORTING_WM_CHECK, then _NET_WM_NAME on that window): the
// likely holder of a global key chord that cannot be grabbed.
#include <string>

namespace mirel::platform::input {

// "Openbox", "Xfwm4", "KWin", "GNOME Shell", ...; empty when no display
// answers or no EWMH window manager runs.
std::string windowManagerName(const char* displayName = nullptr);

}  // namespace mirel::platform::input
