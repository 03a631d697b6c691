/*
 * Plays the desktop portal for tests over D-Bus, on a bus daemon started for the purpose. The file
 * chooser lives in this process: an adaptor receives OpenFile and hands it to its owner, which
 * records the request, returns a handle and later signals the answer on that handle. The shortcuts
 * are served by a Python script in a child process, and this side only sends it control calls.
 * Both claim the same service name, so they cannot serve one bus together. The bus must be
 * listening before either is constructed, because their constructors connect at once.
 */
#include "portal_standin.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusArgument>
#include <QTimer>
#include <QUrl>

#include "desktop_test_support.h"
#include "support/temp_env.h"

namespace mirel::test {

namespace {

class FileChooserAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.FileChooser")
 public:
  explicit FileChooserAdaptor(FileChooserPortalStandIn* owner) : QDBusAbstractAdaptor(owner), owner_(owner) {}

 public Q_SLOTS:
  // Qt fills in the trailing QDBusMessage, which is not part of the D-Bus signature. openFile()
  // needs it for the caller's bus name.
  QDBusObjectPath OpenFile(const QString& parentWindow, const QString& title, const QVariantMap& options,
                           const QDBusMessage& message) {
    return owner_->openFile(parentWindow, title, options, message);
  }

 private:
  // Not owned: the owner is also the QObject parent and deletes this adaptor.
  FileChooserPortalStandIn* owner_;
};

// Turns the caller's unique bus name into an object path element: ":1.42" becomes "1_42".
QString senderPart(const QDBusMessage& message) {
  QString sender = message.service().mid(1);
  sender.replace(QLatin1Char('.'), QLatin1Char('_'));
  return sender;
}

}  // namespace

PrivateBus::PrivateBus() {
  // The socket lies in this object's own temporary directory, so several buses can run side by
  // side.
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

// Qt keeps connections by name for the whole process, so two that live at the same time need
// different names.
QDBusConnection PrivateBus::connect(const QString& name) const { return QDBusConnection::connectToBus(address(), name); }

FileChooserPortalStandIn::FileChooserPortalStandIn(const PrivateBus& bus)
    : connection_(bus.connect(QStringLiteral("portal-standin"))) {
  app::registerPortalFileFilterTypes();
  // As a child of this object the adaptor is freed with it, and ExportAdaptors finds it there.
  new FileChooserAdaptor(this);
  // The name is claimed last, because a client may call as soon as it appears and the object must
  // be in place by then. A failed step skips the rest and leaves serving() false.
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
  // Inside a variant map the filters arrive as a still packed QDBusArgument, which qdbus_cast
  // unpacks. A call without filters records an empty list.
  r.filters = qdbus_cast<QList<app::PortalFileFilter>>(options.value(QStringLiteral("filters")));
  r.currentFolder = options.value(QStringLiteral("current_folder")).toByteArray();
  requests.push_back(r);
  // The request object the portal names after the caller and its token.
  const QString handle =
      QStringLiteral("/org/freedesktop/portal/desktop/request/") + senderPart(message) + QLatin1Char('/') + r.token;
  QVariantMap results;
  if (response == 0) results.insert(QStringLiteral("uris"), QStringList{QUrl::fromLocalFile(file).toString()});
  QDBusMessage answer = QDBusMessage::createSignal(handle, QStringLiteral("org.freedesktop.portal.Request"),
                                                   QStringLiteral("Response"));
  // The values are fixed here, so changing response or file afterwards affects only later
  // requests. The timer has this object as its context and is dropped if the object goes first.
  answer << response << results;
  // After the method's reply, as a portal answers once the user has chosen.
  QTimer::singleShot(50, this, [this, answer] { connection_.send(answer); });
  return QDBusObjectPath(handle);
}

ShortcutsPortalStandIn::ShortcutsPortalStandIn(const PrivateBus& bus, std::vector<std::string> options)
    : connection_(bus.connect(QStringLiteral("shortcuts-control"))) {
  std::vector<std::string> argv{"/usr/bin/python3", MIREL_PORTAL_STANDIN, "--without", "ScreenCast", "--without",
                                "Screenshot", "--without", "RemoteDesktop"};
  argv.insert(argv.end(), options.begin(), options.end());
  {
    // The script serves the bus its environment names.
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().toStdString());
    // The child takes its environment when it starts, so it must be launched while the variable is
    // set.
    script_ = std::make_unique<ChildProcess>(std::move(argv), dir_.path() / "standin.log");
  }
  const auto owned = [this] {
    return connection_.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.portal.Desktop")).value();
  };
  // The connection is tested first, so a failed one gives false at once instead of after ten
  // seconds of polling for the script's name.
  serving_ = connection_.isConnected() && eventually(owned, std::chrono::seconds(10));
}

ShortcutsPortalStandIn::~ShortcutsPortalStandIn() {
  script_.reset();
  QDBusConnection::disconnectFromBus(QStringLiteral("shortcuts-control"));
}

// Blocks until a reply or an error comes back, so activate() and deactivate() do not return before
// the script has answered.
QDBusMessage ShortcutsPortalStandIn::control(const QString& method, const QVariantList& arguments) const {
  QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                                     QStringLiteral("/org/freedesktop/portal/desktop"),
                                                     QStringLiteral("com.velkor.mirel.PortalStandIn"), method);
  call.setArguments(arguments);
  return connection_.call(call);
}

std::string ShortcutsPortalStandIn::calls() const {
  const QDBusMessage reply = control(QStringLiteral("Calls"), {});
  return reply.arguments().isEmpty() ? std::string() : reply.arguments().first().toString().toStdString();
}

void ShortcutsPortalStandIn::activate(const QString& id) { control(QStringLiteral("Press"), {id}); }

void ShortcutsPortalStandIn::deactivate(const QString& id) { control(QStringLiteral("Release"), {id}); }

}  // namespace mirel::test

#include "portal_standin.moc"
