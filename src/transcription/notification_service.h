#pragma once
// User notices outside the application's windows. The desktop shell installs
// the real service at start; code below app/ only sees this interface.
//
//   if (auto* n = NotificationService::shared()) n->showNotification(title, body);
//
// Main thread only.
#include <string>

namespace mirel::transcription {

class NotificationService {
 public:
  virtual ~NotificationService() = default;
  virtual void showNotification(const std::string& title, const std::string& body) = 0;

  // The installed service, or null before the shell installs one.
  static NotificationService* shared();
  // The caller keeps `service` alive while it is installed; null uninstalls.
  static void setShared(NotificationService* service);
};

}  // namespace mirel::transcription
