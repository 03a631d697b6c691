#pragma once
// User-facing notices outside the application's windows (desktop
// notifications, or a modal alert when no notification server answers).
#include <string>

namespace mirel::app {

class NotificationService {
 public:
  virtual ~NotificationService() = default;
  virtual void showNotification(const std::string& title, const std::string& body) = 0;
};

}  // namespace mirel::app
