#pragma once
// A private connection to the login session's D-Bus for the desktop
// services here, found without autolaunching a bus: GDBus would otherwise
// start a stray one through X11 when no address is known.
//
//   auto* bus = static_cast<GDBusConnection*>(openSessionBus(log_));  // null: no bus
//   ...
//   g_object_unref(bus);
#include <string>

#include "base/logging.h"

namespace mirel::platform::desktop {

// $DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when that socket
// exists; empty when neither.
std::string sessionBusAddress();

// A new GDBusConnection* (the caller's reference) to that address, or null
// when there is none or the connection fails (logged to `log`).
void* openSessionBus(const base::Logger& log);
// The same for a bus at `address`.
void* openBus(const std::string& address, const base::Logger& log);

}  // namespace mirel::platform::desktop
