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

}  // namespace

PrivateBus::PrivateBus() {
  const auto socket = dir_.path() / "bus";
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket.string()},
      dir_.path() / "dbus.log");
  running_ = eventually([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(10));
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

}  // namespace mirel::test

#include "portal_standin.moc"
