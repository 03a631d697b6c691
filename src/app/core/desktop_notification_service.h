#pragma once
// The application's notification service: desktop notifications through
// platform/desktop, and the informational "OK" alert of the alert presenter
// when no server would show them. Serves the core and the engines alike.
#include <memory>

#include "app/core/notification_service.h"
#include "audio/alert_presenter.h"
#include "platform/desktop/notification_service.h"
#include "transcription/notification_service.h"

namespace mirel::app {

class DesktopNotificationService : public NotificationService, public transcription::NotificationService {
 public:
  explicit DesktopNotificationService(std::shared_ptr<audio::AlertPresenter> alerts);
  void showNotification(const std::string& title, const std::string& body) override;
  platform::desktop::NotificationService& desktop() { return desktop_; }

 private:
  std::shared_ptr<audio::AlertPresenter> alerts_;
  platform::desktop::NotificationService desktop_;
};

}  // namespace mirel::app
