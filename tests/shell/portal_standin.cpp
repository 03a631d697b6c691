#include "portal_standin.h"

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QTimer>
#include <QUrl>

#include "desktop_test_support.h"

namespace mirel::test {

namespace {

class FileChooserAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.FileChooser")
 public:
  explicit FileChooserAdaptor(FileChooserPortalStandIn* owner) : QDBusAbstractAdaptor(owner), owner_(owner) {}

 public Q_SLOTS:
  QDBusObjectPath OpenFile(const QString& parentWindow, const QString& title, const QVariantMap& options,
                           const QDBusMessage& message) {
    return owner_->openFile(parentWindow, title, options, message);
  }

 private:
  FileChooserPortalStandIn* owner_;
};

class GlobalShortcutsAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.GlobalShortcuts")
  Q_PROPERTY(uint version READ version)
 public:
  explicit GlobalShortcutsAdaptor(GlobalShortcutsPortalStandIn* owner) : QDBusAbstractAdaptor(owner), owner_(owner) {}
  uint version() const { return 1; }

 public Q_SLOTS:
  QDBusObjectPath CreateSession(const QVariantMap& options, const QDBusMessage& message) {
    return owner_->createSession(options, message);
  }
  // Fully qualified: QtDBus finds the marshaller by the type's name.
  QDBusObjectPath BindShortcuts(const QDBusObjectPath& session, const QList<mirel::app::PortalShortcut>& shortcuts,
                                const QString&, const QVariantMap& options, const QDBusMessage& message) {
    return owner_->bindShortcuts(session, shortcuts, options, message);
  }

 private:
  GlobalShortcutsPortalStandIn* owner_;
};

QString senderPart(const QDBusMessage& message) {
  QString sender = message.service().mid(1);
  sender.replace(QLatin1Char('.'), QLatin1Char('_'));
  return sender;
}

}  // namespace

PrivateBus::PrivateBus() {
  const auto socket = dir_.path() / "bus";
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + writeSessionBusConfig(dir_.path()).string(), "--nofork",
                               "--nopidfile", "--print-address", "--address=unix:path=" + socket.string()},
      dir_.path() / "dbus.log");
  // Listening once it prints its address (its socket file comes a moment
  // earlier, when a connection is still refused).
  running_ = eventually([&] { return readFile(dir_.path() / "dbus.log").find("guid=") != std::string::npos; },
                        std::chrono::seconds(10));
}

QString PrivateBus::address() const {
  return QStringLiteral("unix:path=") + QString::fromStdString((dir_.path() / "bus").string());
}

QDBusConnection PrivateBus::connect(const QString& name) const { return QDBusConnection::connectToBus(address(), name); }

FileChooserPortalStandIn::FileChooserPortalStandIn(const PrivateBus& bus)
    : connection_(bus.connect(QStringLiteral("portal-standin"))) {
  app::registerPortalFileFilterTypes();
  new FileChooserAdaptor(this);
  serving_ = connection_.isConnected() &&
             connection_.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), this,
                                        QDBusConnection::ExportAdaptors) &&
             connection_.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
}

FileChooserPortalStandIn::~FileChooserPortalStandIn() {
  connection_.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
  QDBusConnection::disconnectFromBus(QStringLiteral("portal-standin"));
}

QDBusObjectPath FileChooserPortalStandIn::openFile(const QString& parentWindow, const QString& title,
                                                   const QVariantMap& options, const QDBusMessage& message) {
  Request r;
  r.parentWindow = parentWindow;
  r.title = title;
  r.token = options.value(QStringLiteral("handle_token")).toString();
  r.filters = qdbus_cast<QList<app::PortalFileFilter>>(options.value(QStringLiteral("filters")));
  r.currentFolder = options.value(QStringLiteral("current_folder")).toByteArray();
  requests.push_back(r);
  // The request object the portal names after the caller and its token.
  QString sender = message.service().mid(1);
  sender.replace(QLatin1Char('.'), QLatin1Char('_'));
  const QString handle = QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + QLatin1Char('/') + r.token;
  QVariantMap results;
  if (response == 0) results.insert(QStringLiteral("uris"), QStringList{QUrl::fromLocalFile(file).toString()});
  QDBusMessage answer = QDBusMessage::createSignal(handle, QStringLiteral("org.freedesktop.portal.Request"),
                                                   QStringLiteral("Response"));
  answer << response << results;
  // After the method's reply, as a portal answers once the user has chosen.
  QTimer::singleShot(50, this, [this, answer] { connection_.send(answer); });
  return QDBusObjectPath(handle);
}

GlobalShortcutsPortalStandIn::GlobalShortcutsPortalStandIn(const PrivateBus& bus)
    : connection_(bus.connect(QStringLiteral("shortcuts-standin"))) {
  app::registerPortalShortcutTypes();
  new GlobalShortcutsAdaptor(this);
  serving_ = connection_.isConnected() &&
             connection_.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), this,
                                        QDBusConnection::ExportAdaptors) &&
             connection_.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
  thread_.start();
  moveToThread(&thread_);
}

GlobalShortcutsPortalStandIn::~GlobalShortcutsPortalStandIn() {
  connection_.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
  // Back to the thread that deletes it, before its own thread ends.
  QThread* home = QThread::currentThread();
  QMetaObject::invokeMethod(this, [this, home] { moveToThread(home); }, Qt::BlockingQueuedConnection);
  thread_.quit();
  thread_.wait();
  QDBusConnection::disconnectFromBus(QStringLiteral("shortcuts-standin"));
}

void GlobalShortcutsPortalStandIn::respond(const QDBusMessage& message, const QString& token, uint response,
                                           const QVariantMap& results) {
  const QString handle = QStringLiteral("/org/freedesktop/portal/desktop/request/") + senderPart(message) +
                         QLatin1Char('/') + token;
  QDBusMessage answer = QDBusMessage::createSignal(handle, QStringLiteral("org.freedesktop.portal.Request"),
                                                   QStringLiteral("Response"));
  answer << response << results;
  QTimer::singleShot(50, this, [this, answer] { connection_.send(answer); });
}

QDBusObjectPath GlobalShortcutsPortalStandIn::createSession(const QVariantMap& options, const QDBusMessage& message) {
  const QString token = options.value(QStringLiteral("handle_token")).toString();
  session = QStringLiteral("/org/freedesktop/portal/desktop/session/") + senderPart(message) + QLatin1Char('/') +
            options.value(QStringLiteral("session_handle_token")).toString();
  respond(message, token, 0, {{QStringLiteral("session_handle"), session}});
  return QDBusObjectPath(QStringLiteral("/org/freedesktop/portal/desktop/request/") + senderPart(message) +
                         QLatin1Char('/') + token);
}

QDBusObjectPath GlobalShortcutsPortalStandIn::bindShortcuts(const QDBusObjectPath& sessionPath,
                                                            const QList<app::PortalShortcut>& shortcuts,
                                                            const QVariantMap& options, const QDBusMessage& message) {
  const QString token = options.value(QStringLiteral("handle_token")).toString();
  bound = shortcuts;
  QList<app::PortalShortcut> given;
  for (const auto& s : shortcuts) {
    QVariantMap properties{{QStringLiteral("description"), s.properties.value(QStringLiteral("description"))}};
    if (auto it = triggers.find(s.id); it != triggers.end())
      properties.insert(QStringLiteral("trigger_description"), it->second);
    given.append({s.id, properties});
  }
  QVariantMap results;
  if (sessionPath.path() == session && bindResponse == 0)
    results.insert(QStringLiteral("shortcuts"), QVariant::fromValue(given));
  respond(message, token, sessionPath.path() == session ? bindResponse : 2, results);
  return QDBusObjectPath(QStringLiteral("/org/freedesktop/portal/desktop/request/") + senderPart(message) +
                         QLatin1Char('/') + token);
}

void GlobalShortcutsPortalStandIn::activate(const QString& id) {
  QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                   QStringLiteral("org.freedesktop.portal.GlobalShortcuts"),
                                                   QStringLiteral("Activated"));
  signal << QVariant::fromValue(QDBusObjectPath(session)) << id << qulonglong(0) << QVariantMap();
  connection_.send(signal);
}

void GlobalShortcutsPortalStandIn::deactivate(const QString& id) {
  QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                   QStringLiteral("org.freedesktop.portal.GlobalShortcuts"),
                                                   QStringLiteral("Deactivated"));
  signal << QVariant::fromValue(QDBusObjectPath(session)) << id << qulonglong(0) << QVariantMap();
  connection_.send(signal);
}

}  // namespace mirel::test

#include "portal_standin.moc"
