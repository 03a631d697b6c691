#pragma once
// Global shortcuts through the GlobalShortcuts portal: one session binds
// them with their preferred triggers and hears them go down and up. A
// thread of its own does the binding (the desktop may ask the user, for as
// long as the user takes) and hears the keys, so the caller is never held.
//
//   PortalShortcuts portal;
//   if (portal.available()) portal.bind(shortcuts, {bound, key});  // both called on the portal's thread
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/portal_client.h"

namespace mirel::platform::desktop {

class PortalShortcuts {
 public:
  using Shortcut = PortalClient::Shortcut;
  struct Listener {
    // Once: the triggers the desktop settled on by id, or ok false with why.
    std::function<void(bool ok, const std::map<std::string, std::string>& triggers, const std::string& why)> bound;
    std::function<void(const std::string& id, bool pressed)> key;
  };

  // `busAddress`: where the portal is looked for; empty: the session bus.
  explicit PortalShortcuts(std::string busAddress = {});
  // Ends the session; a consent still asked for is given up.
  ~PortalShortcuts();
  PortalShortcuts(const PortalShortcuts&) = delete;
  PortalShortcuts& operator=(const PortalShortcuts&) = delete;

  // The portal answers with a GlobalShortcuts version (asked at once, within a second).
  bool available() const;
  // Once per object.
  void bind(std::vector<Shortcut> shortcuts, Listener listener);

 private:
  struct Run;
  std::string busAddress_;
  std::shared_ptr<Run> run_;
  std::thread thread_;
};

}  // namespace mirel::platform::desktop
