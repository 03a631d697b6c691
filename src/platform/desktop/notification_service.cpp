/*
 * Decides for each notice between libnotify and the caller's alert function. The connection opened
 * in the constructor is kept for the object's life, and without one every notice goes straight to
 * the alert. With one, showNotification runs serverAnswers first, then serverTakesMarkup, and only
 * then builds the notice. An alert put on the main queue reaches the object through self_, which
 * the destructor clears first.
 */
#include "platform/desktop/notification_service.h"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include "base/main_queue.h"
#include "platform/desktop/session_bus.h"

namespace mirel::platform::desktop {

namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";

}  // namespace

// GLib returns a new buffer, so it is copied and then freed. R&D, for example, comes out as
// R&amp;D.
std::string escapeNotificationMarkup(const std::string& text) {
  gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

NotificationService::NotificationService(AlertFallback alert)
    : alert_(std::move(alert)), self_(std::make_shared<NotificationService*>(this)) {
  bus_ = openSessionBus(log_);
  if (!bus_) {
    log_.info("Running without proper bundle - notifications will use alerts");
    return;
  }
  // libnotify's initialisation is shared by the whole process, so a second service must not repeat
  // it.
  if (!notify_is_initted()) notify_init("Mirel");
}

NotificationService::~NotificationService() {
  // Alerts still waiting in the main queue find the weak pointer expired and do nothing.
  self_.reset();
  if (bus_) {
    g_dbus_connection_close_sync(static_cast<GDBusConnection*>(bus_), nullptr, nullptr);
    g_object_unref(bus_);
  }
}

// A failed question, or one unanswered after 2000 ms, counts as no server.
bool NotificationService::serverAnswers() {
  // NameHasOwner never activates a service, unlike a call to the server.
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      static_cast<GDBusConnection*>(bus_), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", kServerName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      2000, nullptr, &error);
  if (!reply) {
    log_.error("Cannot ask the session bus for a notification server: %s", error->message);
    g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned == TRUE;
}

bool NotificationService::serverTakesMarkup() {
  bool markup = false;
  GList* caps = notify_get_server_caps();
  // An empty list leaves the answer at false, and the body then goes out unescaped.
  for (GList* c = caps; c; c = c->next) {
    if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

void NotificationService::showNotification(const std::string& title, const std::string& body) {
  if (!bus_) {
    log_.info("Using alert fallback for notification: %s", title);
    showAlertFallback(title, body);
    return;
  }
  isAuthorized_ = serverAnswers();
  if (!isAuthorized_) {
    log_.info("Notification permission not granted, using alert fallback: %s", title);
    // The alert may run after this service is gone, so the task holds a weak pointer and its own
    // copies of the strings.
    std::weak_ptr<NotificationService*> weak = self_;
    base::MainQueue::shared().post([weak, title, body] {
      if (auto self = weak.lock()) (*self)->showAlertFallback(title, body);
    });
    return;
  }
  // A server that shows plain text would display the escapes literally, so only a markup reader
  // gets them.
  const std::string shownBody = serverTakesMarkup() ? escapeNotificationMarkup(body) : body;
  NotifyNotification* n = notify_notification_new(title.c_str(), shownBody.c_str(), nullptr);
  notify_notification_set_hint(n, "sound-name", g_variant_new_string("message-new-instant"));
  GError* error = nullptr;
  if (!notify_notification_show(n, &error)) {
    log_.error("Failed to show notification: %s", error ? error->message : "unknown error");
    if (error) g_error_free(error);
  }
  g_object_unref(n);
}

void NotificationService::showAlertFallback(const std::string& title, const std::string& body) {
  if (alert_) alert_(title, body);
}

}  // namespace mirel::platform::desktop
