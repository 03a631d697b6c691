/*
 * Binds global shortcuts over D-Bus in two portal requests run one after the other. bind() asks
 * for a session, sessionCreated() takes its handle and sends the shortcuts, and shortcutsBound()
 * hands the resulting triggers to the caller's callback; an error on the way ends in fail(), which
 * answers the same callback. request() serves both steps and keeps the path and slot of the one
 * request in flight, so a step must drop its subscription before it starts the next. Key presses
 * and releases then arrive as signals, filtered by the session handle.
 */
#include "app/shell/portal_global_shortcuts.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <optional>

#include "base/logging.h"

namespace mirel::app {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
// The probe blocks its caller, so a portal that does not answer holds up available() for at most
// this second.
constexpr int kProbeTimeoutMs = 1000;
// Bounds only the wait for the method's own reply; the outcome comes later in the Response signal,
// which has no time limit here.
constexpr int kCallTimeoutMs = 5000;

}  // namespace

QDBusArgument& operator<<(QDBusArgument& out, const PortalShortcut& s) {
  out.beginStructure();
  out << s.id << s.properties;
  out.endStructure();
  return out;
}

// Reads the fields in the order operator<< writes them; the two must change together, as the order
// is the wire format.
const QDBusArgument& operator>>(const QDBusArgument& in, PortalShortcut& s) {
  in.beginStructure();
  in >> s.id >> s.properties;
  in.endStructure();
  return in;
}

void registerPortalShortcutTypes() {
  // The static's initializer runs on the first call only. The list is registered besides the
  // struct because BindShortcuts sends, and its response returns, an array of them.
  static const bool once = [] {
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
    return true;
  }();
  (void)once;
}

PortalGlobalShortcuts::PortalGlobalShortcuts(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
  registerPortalShortcutTypes();
}

PortalGlobalShortcuts::~PortalGlobalShortcuts() {
  // An empty handle means that no session was created. Close goes out without waiting for a reply,
  // so destruction does not hang on the portal.
  if (!session_.isEmpty()) {
    bus_.call(QDBusMessage::createMethodCall(kService, session_, QStringLiteral("org.freedesktop.portal.Session"),
                                             QStringLiteral("Close")),
              QDBus::NoBlock);
  }
}

bool PortalGlobalShortcuts::available() const {
  if (!bus_.isConnected()) return false;
  QDBusMessage get = QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << kInterface << QStringLiteral("version");
  const QDBusMessage reply = bus_.call(get, QDBus::Block, kProbeTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  // Properties.Get wraps its value in a D-Bus variant, which has to be opened before the number
  // can be read. A value that is no number converts to 0 and counts as unavailable.
  QVariant version = reply.arguments().first();
  if (version.canConvert<QDBusVariant>()) version = version.value<QDBusVariant>().variant();
  return version.toUInt() >= 1;
}

void PortalGlobalShortcuts::bind(std::vector<Shortcut> shortcuts, Bound bound) {
  shortcuts_ = std::move(shortcuts);
  bound_ = std::move(bound);
  // Connected before a session exists: until session_ is set, shortcutOf() turns every signal
  // away.
  bus_.connect(kService, kPath, kInterface, QStringLiteral("Activated"), this, SLOT(onActivated(QDBusMessage)));
  bus_.connect(kService, kPath, kInterface, QStringLiteral("Deactivated"), this, SLOT(onDeactivated(QDBusMessage)));
  // A fresh number gives each request a path of its own: the first bind() uses mirel_keys1 and
  // mirel_session1, and its BindShortcuts request then takes mirel_keys2.
  const QString token = QStringLiteral("mirel_keys%1").arg(++tokens_);
  QVariantMap options;
  options.insert(QStringLiteral("handle_token"), token);
  options.insert(QStringLiteral("session_handle_token"), QStringLiteral("mirel_session%1").arg(tokens_));
  request(QStringLiteral("CreateSession"), {options}, token, SLOT(sessionCreated(uint, QVariantMap)));
}

void PortalGlobalShortcuts::request(const QString& method, const QVariantList& arguments, const QString& token,
                                    const char* slot) {
  // The portal builds the request path from the caller's unique name without the colon and with
  // dots as underscores: ":1.42" with token mirel_keys1 gives
  // /org/freedesktop/portal/desktop/request/1_42/mirel_keys1.
  QString sender = bus_.baseService().mid(1);
  sender.replace(QLatin1Char('.'), QLatin1Char('_'));
  requestPath_ = kPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
  requestSlot_ = slot;
  // Subscribed before the call is sent, since a Response that came ahead of the subscription would
  // be lost and the binding would never finish.
  bus_.connect(QString(), requestPath_, kRequest, QStringLiteral("Response"), this, slot);
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
  call.setArguments(arguments);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kCallTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, method](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    QDBusPendingReply<QDBusObjectPath> reply = *w;
    // An error or a timeout ends the attempt here. A good reply only names the request's path;
    // whether the request succeeded is told by its Response.
    if (reply.isError()) {
      fail(method + QStringLiteral(": ") + reply.error().message());
      return;
    }
    // Older portals choose the path themselves.
    if (reply.value().path() != requestPath_) {
      bus_.disconnect(QString(), requestPath_, kRequest, QStringLiteral("Response"), this, requestSlot_);
      requestPath_ = reply.value().path();
      bus_.connect(QString(), requestPath_, kRequest, QStringLiteral("Response"), this, requestSlot_);
    }
  });
}

void PortalGlobalShortcuts::sessionCreated(uint response, const QVariantMap& results) {
  // This request is answered. The subscription goes first, because request() below overwrites the
  // path and slot needed to remove it.
  bus_.disconnect(QString(), requestPath_, kRequest, QStringLiteral("Response"), this, requestSlot_);
  session_ = results.value(QStringLiteral("session_handle")).toString();
  // Response 0 is success; other values mean that the user cancelled or the request ended
  // otherwise. A success without a handle is of no use either, as BindShortcuts needs one.
  if (response != 0 || session_.isEmpty()) {
    fail(QStringLiteral("no shortcuts session (response %1)").arg(response));
    return;
  }
  QList<PortalShortcut> list;
  for (const auto& s : shortcuts_) {
    list.append({s.id, {{QStringLiteral("description"), s.description},
                        {QStringLiteral("preferred_trigger"), s.preferredTrigger}}});
  }
  const QString token = QStringLiteral("mirel_keys%1").arg(++tokens_);
  QVariantMap options;
  options.insert(QStringLiteral("handle_token"), token);
  request(QStringLiteral("BindShortcuts"),
          {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(list), QString(), options}, token,
          SLOT(shortcutsBound(uint, QVariantMap)));
}

void PortalGlobalShortcuts::shortcutsBound(uint response, const QVariantMap& results) {
  bus_.disconnect(QString(), requestPath_, kRequest, QStringLiteral("Response"), this, requestSlot_);
  if (response != 0) {
    fail(QStringLiteral("the shortcuts were not bound (response %1)").arg(response));
    return;
  }
  std::map<QString, QString> triggers;
  // The nested array arrives still marshalled; qdbus_cast reads it through operator>> above.
  // Without a "shortcuts" entry the list is empty, and the callback still gets true, with no
  // triggers.
  const auto list = qdbus_cast<QList<PortalShortcut>>(results.value(QStringLiteral("shortcuts")));
  for (const auto& s : list) triggers[s.id] = s.properties.value(QStringLiteral("trigger_description")).toString();
  // Moved to a local first, so the callback may call bind() again without replacing the function
  // that is running.
  if (auto bound = std::move(bound_)) bound(true, triggers);
}

// Leaves session_ as it is: when the session was made but the binding refused, the destructor
// still closes it.
void PortalGlobalShortcuts::fail(const QString& why) {
  base::Logger("HotkeyManager").info("Global shortcuts portal: %s", why.toStdString());
  if (auto bound = std::move(bound_)) bound(false, {});
}

// Activated and Deactivated carry (o session, s id, t timestamp, a{sv}).
static std::optional<QString> shortcutOf(const QDBusMessage& signal, const QString& session) {
  const QVariantList args = signal.arguments();
  if (args.size() < 2) return std::nullopt;
  const QString from = args[0].value<QDBusObjectPath>().path();
  // The signals are not addressed to one session, so those of other sessions are dropped here. The
  // empty check keeps a malformed handle from matching a session_ that is not set yet.
  if (from.isEmpty() || from != session) return std::nullopt;
  return args[1].toString();
}

void PortalGlobalShortcuts::onActivated(const QDBusMessage& signal) {
  if (auto id = shortcutOf(signal, session_); id && activated) activated(*id);
}

void PortalGlobalShortcuts::onDeactivated(const QDBusMessage& signal) {
  if (auto id = shortcutOf(signal, session_); id && deactivated) deactivated(*id);
}

}  // namespace mirel::app
