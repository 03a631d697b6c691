/*
 * Tracks the desktop's colour scheme through the settings portal on the session bus. The
 * constructor subscribes to change signals and then reads the present value with a blocking call.
 * Later signals pass through the same unwrapping and range check, update the stored scheme and
 * call the change callback; the first read does not call it. Without a bus the watcher stays idle
 * and has no scheme.
 */
#include "platform/desktop/color_scheme.h"

#include <gio/gio.h>

#include <string>

#include "platform/desktop/session_bus.h"

namespace mirel::platform::desktop {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
constexpr int kCallTimeoutMs = 1000;

// Peels variants (Read wraps the value twice, ReadOne once) down to a uint32.
std::optional<unsigned> unwrap(GVariant* value) {
  // Takes a reference of its own, so that the loop can release each layer alike and the caller's
  // value stays valid.
  GVariant* v = g_variant_ref(value);
  while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  std::optional<unsigned> out;
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(v);
  if (v) g_variant_unref(v);
  return out;
}

std::optional<ColorScheme> toScheme(std::optional<unsigned> value) {
  // Other numbers are treated as no answer, which keeps the cast below within 0 to 2.
  if (!value || *value > 2) return std::nullopt;
  return static_cast<ColorScheme>(*value);
}

}  // namespace

ColorSchemeWatcher::ColorSchemeWatcher(Changed changed)
    : changed_(std::move(changed)), self_(std::make_shared<ColorSchemeWatcher*>(this)) {
  bus_ = openSessionBus(log_);
  if (!bus_) return;
  // Subscribed before the read, so a change in between is not missed.
  auto* weak = new std::weak_ptr<ColorSchemeWatcher*>(self_);
  // The callback data is a heap-allocated weak pointer, freed by the last argument when the bus
  // lets go of the subscription. A signal delivered after the watcher is gone fails to lock it and
  // returns. Delivery needs a running GLib main loop on the context this was subscribed from.
  subscription_ = g_dbus_connection_signal_subscribe(
      static_cast<GDBusConnection*>(bus_), nullptr, kSettings, "SettingChanged", kPath, kNamespace,
      G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) {
        auto self = static_cast<std::weak_ptr<ColorSchemeWatcher*>*>(data)->lock();
        if (!self || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
        const gchar* ns = nullptr;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
        // Compared in full because the namespace match above also lets through longer names that
        // begin with this one and a dot.
        if (std::string(ns) == kNamespace && std::string(key) == kKey) {
          if (auto v = unwrap(value)) (*self)->signalled(*v);
        }
        // The two strings are borrowed from `parameters`; only the variant came with a reference
        // to release.
        g_variant_unref(value);
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<ColorSchemeWatcher*>*>(data); });
  read();
}

ColorSchemeWatcher::~ColorSchemeWatcher() {
  // Goes first, so a signal callback that starts from here on finds no watcher.
  self_.reset();
  if (!bus_) return;
  auto* bus = static_cast<GDBusConnection*>(bus_);
  if (subscription_) g_dbus_connection_signal_unsubscribe(bus, subscription_);
  g_object_unref(bus);
}

void ColorSchemeWatcher::read() {
  auto* bus = static_cast<GDBusConnection*>(bus_);
  // ReadOne is the portal's current method; older portals have only Read.
  for (const char* method : {"ReadOne", "Read"}) {
    GError* error = nullptr;
    // Blocks for up to a second per method, so two timeouts delay construction by about two
    // seconds. The flag keeps the call from launching a portal that is not running.
    GVariant* reply = g_dbus_connection_call_sync(bus, kPortal, kPath, kSettings, method,
                                                  g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
    if (!reply) {
      log_.debug("Settings portal %s: %s", method, error ? error->message : "no reply");
      if (error) g_error_free(error);
      continue;
    }
    GVariant* value = g_variant_get_child_value(reply, 0);
    current_ = toScheme(unwrap(value));
    g_variant_unref(value);
    g_variant_unref(reply);
    if (current_) log_.info("Desktop colour scheme: %d", static_cast<int>(*current_));
    // The first method that replies settles it, even if its value was not understood.
    return;
  }
}

void ColorSchemeWatcher::signalled(unsigned value) {
  const auto scheme = toScheme(value);
  // An unknown value leaves the last scheme in place and is not passed on.
  if (!scheme) return;
  // Stored before the callback runs, so the watcher already holds the new scheme by then.
  current_ = scheme;
  log_.info("Desktop colour scheme changed: %d", static_cast<int>(*scheme));
  if (changed_) changed_(*scheme);
}

}  // namespace mirel::platform::desktop
