#pragma once
// The XDG desktop portals the application asks for screen pictures, over
// GDBus: each call does the Request/Response exchange (subscribe to the
// request's Response, call, wait) on a private main context of the calling
// thread, so it may block a worker thread but never needs Qt's loop.
//
//   PortalClient portal;                                  // throws PortalError(unavailable)
//   auto cast = portal.openScreenCast(savedToken);        // asks for consent (once, with a token)
//   ... PipeWire on cast.fd, node cast.node ...
//   portal.closeSession(cast.sessionHandle);
//
// One thread at a time.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/logging.h"

namespace mirel::platform::desktop {

class PortalError : public std::runtime_error {
 public:
  // unavailable: no bus, no portal or no such interface; refused: the user
  // (or the desktop) said no; failed: anything else.
  enum class Kind { unavailable, refused, failed };
  PortalError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// A granted screen cast: the PipeWire remote (the caller's descriptor) and
// the stream's node on it.
struct ScreenCastStream {
  int fd = -1;
  std::uint32_t node = 0;
  int width = 0;   // from the portal's stream properties; 0 when not given
  int height = 0;
  std::string restoreToken;  // empty when the portal gave none
  std::string sessionHandle;
};

class PortalClient {
 public:
  PortalClient();
  ~PortalClient();
  PortalClient(const PortalClient&) = delete;
  PortalClient& operator=(const PortalClient&) = delete;

  // The portal interface's "version" property; 0 when it is not served.
  std::uint32_t version(const std::string& interfaceName);

  // One monitor, the pointer drawn into the frames where the portal can,
  // kept by the desktop ("persist until revoked") where it can. A stored
  // restore token skips the question. Throws PortalError.
  ScreenCastStream openScreenCast(const std::string& restoreToken);
  // Ends a session; quiet when it is gone already.
  void closeSession(const std::string& sessionHandle);

  // A picture of the screen without a dialog: the file the portal wrote.
  // Throws PortalError.
  std::filesystem::path screenshot();

  // A RemoteDesktop session with a keyboard, kept by the desktop where it
  // can; a stored restore token skips the question. Throws PortalError.
  struct RemoteKeyboard {
    std::string sessionHandle;
    std::string restoreToken;  // empty when the portal gave none
  };
  RemoteKeyboard openRemoteKeyboard(const std::string& restoreToken);
  // One key (an X keysym) pressed or released in the focused window.
  // Throws PortalError.
  void sendKeysym(const std::string& sessionHandle, std::uint32_t keysym, bool pressed);

  // How long a request may wait for its answer (the user's consent).
  static constexpr int kResponseTimeoutSeconds = 120;

 private:
  struct Impl;
  Impl* impl_;
  base::Logger log_{"Portal"};
};

}  // namespace mirel::platform::desktop
