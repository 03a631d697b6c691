/*
 * Sends a notice to the desktop service and supplies the fallback that shows it as an alert when
 * the desktop cannot.
 */
#include "app/core/desktop_notification_service.h"

namespace mirel::app {

// The fallback captures this and reads alerts_ when it runs, so it relies on the object staying at
// its address. Without a presenter, the fallback drops the notice.
DesktopNotificationService::DesktopNotificationService(std::shared_ptr<audio::AlertPresenter> alerts)
    : alerts_(std::move(alerts)), desktop_([this](const std::string& title, const std::string& body) {
        if (!alerts_) return;
        audio::AlertRequest request;
        request.style = audio::AlertRequest::Style::informational;
        request.message = title;
        request.informativeText = body;
        request.buttons = {"OK"};
        // Shown without waiting: a notice must never hold up its caller.
        alerts_->show(request);
      }) {}

void DesktopNotificationService::showNotification(const std::string& title, const std::string& body) {
  desktop_.showNotification(title, body);
}

}  // namespace mirel::app
