#pragma once
// Desktop notifications, with a modal alert when nobody would see them.
//
//   NotificationService notices([](const std::string& title, const std::string& body) {
//     ... a modal alert with title, body and "OK" ...
//   });
//   notices.showNotification("Dictation Failed", "Could not access the microphone. ...");
//
// Without a session bus every notice is the alert, shown synchronously in the
// call. With a bus, each notice first asks whether a notification server owns
// org.freedesktop.Notifications (asked afresh every time, without starting
// one): if so the notice goes to it, otherwise the alert is posted to the
// main queue. Bodies are escaped for servers that read markup.
// Main thread only.
#include <functional>
#include <memory>
#include <string>

#include "base/logging.h"

namespace mirel::platform::desktop {

class NotificationService {
 public:
  using AlertFallback = std::function<void(const std::string& title, const std::string& body)>;

  // The bus is looked up once, here: $DBUS_SESSION_BUS_ADDRESS, else
  // $XDG_RUNTIME_DIR/bus. No other bus is ever started.
  explicit NotificationService(AlertFallback alert);
  ~NotificationService();
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  void showNotification(const std::string& title, const std::string& body);
  void showAlertFallback(const std::string& title, const std::string& body);

  // A session bus was found at construction.
  bool hasBus() const { return bus_ != nullptr; }
  // The answer of the last server check.
  bool isAuthorized() const { return isAuthorized_; }

 private:
  bool serverAnswers();
  bool serverTakesMarkup();

  AlertFallback alert_;
  void* bus_ = nullptr;  // GDBusConnection*
  bool isAuthorized_ = false;
  std::shared_ptr<NotificationService*> self_;
  base::Logger log_{"NotificationService"};
};

// Markup-escapes a body for servers with the "body-markup" capability.
std::string escapeNotificationMarkup(const std::string& text);

}  // namespace mirel::platform::desktop
