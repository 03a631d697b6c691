#pragma once
// Keys typed into the focused window under Wayland, through the
// RemoteDesktop portal's keyboard: the session is opened at the first chord
// (the one time the desktop asks, or none with a kept restore token) and
// kept for the object's life. Portal calls run on a thread of its own, so a
// consent dialog never holds up the caller.
//
//   PortalKeyboard keyboard(load, keep);
//   keyboard.sendChord({0xffe3, 0x76}, [](bool ok, const std::string& why) { ... });  // Control+V
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"

namespace mirel::platform::desktop {

class PortalClient;

class PortalKeyboard {
 public:
  // Runs on the keyboard's thread once the chord went out (or did not).
  using Done = std::function<void(bool ok, const std::string& why)>;

  PortalKeyboard(std::function<std::string()> loadToken, std::function<void(const std::string&)> keepToken);
  ~PortalKeyboard();
  PortalKeyboard(const PortalKeyboard&) = delete;
  PortalKeyboard& operator=(const PortalKeyboard&) = delete;

  // Presses the keysyms in order, then releases them in reverse.
  void sendChord(std::vector<std::uint32_t> keysyms, Done done);

 private:
  void run();
  void send(const std::vector<std::uint32_t>& keysyms);  // the thread's; throws PortalError

  std::function<std::string()> loadToken_;
  std::function<void(const std::string&)> keepToken_;
  std::unique_ptr<PortalClient> portal_;  // the thread's
  std::string session_;                   // the thread's
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::vector<std::uint32_t>, Done>> queue_;
  bool stopping_ = false;
  std::thread thread_;
  base::Logger log_{"OutputManager"};
};

}  // namespace mirel::platform::desktop
