/*
 * Holds the process-wide pointer behind shared() and setShared(); the atomic stores only the
 * address, not ownership.
 */
#include "transcription/notification_service.h"

#include <atomic>

namespace mirel::transcription {

namespace {
std::atomic<NotificationService*> installed{nullptr};
}

NotificationService* NotificationService::shared() { return installed.load(); }
void NotificationService::setShared(NotificationService* service) { installed.store(service); }

}  // namespace mirel::transcription
