#pragma once
// The XDG desktop portals the application asks for screen pictures, paste
// keys and global shortcuts, over GDBus: each call does the Request/Response
// exchange (subscribe to the request's Response, call, wait) on a private
// main context of the calling thread, so it may block a worker thread but
// never needs Qt's loop.
//
//   PortalClient portal;                                  // throws PortalError(unavailable)
//   auto cast = portal.openScreenCast(savedToken);        // asks for consent (once, with a token)
//   ... PipeWire on cast.fd, node cast.node ...
//   portal.closeSession(cast.sessionHandle);
//
// One thread at a time.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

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
  // `busAddress`: where the portal is looked for; empty: the session bus.
  explicit PortalClient(const std::string& busAddress = {});
  ~PortalClient();
  PortalClient(const PortalClient&) = delete;
  PortalClient& operator=(const PortalClient&) = delete;

  // The portal interface's "version" property; 0 when it is not served or
  // does not answer within `timeoutMs`.
  std::uint32_t version(const std::string& interfaceName, int timeoutMs = kCallTimeoutMs);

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

  // GlobalShortcuts: one session binding the shortcuts with their preferred
  // triggers ("CTRL+ALT+space"; the desktop may ask the user). Gives the
  // session and the triggers the desktop settled on, by id ("Ctrl+Alt+Space";
  // missing where it gave none). Throws PortalError.
  struct Shortcut {
    std::string id, description, preferredTrigger;
  };
  struct BoundShortcuts {
    std::string sessionHandle;
    std::map<std::string, std::string> triggers;
  };
  BoundShortcuts bindShortcuts(const std::vector<Shortcut>& shortcuts);
  // The session's shortcuts going down (true) and up (false), delivered on
  // the main context that is the calling thread's default at this call.
  // Returns what unsubscribeShortcuts takes.
  using ShortcutKey = std::function<void(const std::string& id, bool pressed)>;
  unsigned subscribeShortcuts(const std::string& sessionHandle, ShortcutKey key);
  void unsubscribeShortcuts(unsigned subscription);

  // From any thread: a request waiting for its answer gives up at once
  // (PortalError failed), and so does every later one.
  void cancel();

  // How long a request may wait for its answer (the user's consent).
  static constexpr int kResponseTimeoutSeconds = 120;
  static constexpr int kCallTimeoutMs = 10000;

 private:
  struct Impl;
  Impl* impl_;
  base::Logger log_{"Portal"};
};

}  // namespace mirel::platform::desktop
