/*
 * Works out the session bus address from the environment and opens private GDBus connections.
 * openSessionBus joins the two steps and returns null without connecting when no address is found.
 */
#include "platform/desktop/session_bus.h"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>

namespace mirel::platform::desktop {

std::string sessionBusAddress() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::error_code ec;
    auto socket = std::filesystem::path(runtime) / "bus";
    // The error_code overload makes a missing path mean no bus instead of an exception. A runtime
    // directory of /run/user/1000 gives unix:path=/run/user/1000/bus.
    if (std::filesystem::is_socket(socket, ec)) return "unix:path=" + socket.string();
  }
  return {};
}

void* openSessionBus(const base::Logger& log) {
  const std::string address = sessionBusAddress();
  if (address.empty()) return nullptr;
  return openBus(address, log);
}

void* openBus(const std::string& address, const base::Logger& log) {
  GError* error = nullptr;
  // The message bus flag makes GDBus register with the bus daemon, which a connection needs before
  // other calls.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (error) {
    log.error("Cannot connect to the session bus: %s", error->message);
    g_error_free(error);
    if (bus) g_object_unref(bus);
    return nullptr;
  }
  return bus;
}

}  // namespace mirel::platform::desktop
