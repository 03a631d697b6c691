// The desktop fixture (scripts/ci/start-fixtures): on its X display Qt finds
// a system tray and can put an icon in it, a notification server answers on
// the session bus, and that bus (like a test's own) starts no service the
// machine has installed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QIcon>
#include <QPixmap>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_env.h"

namespace {

QApplication& app() {
  static int argc = 1;
  static char name[] = "smoke_desktop_fixture";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = [] {
    // The tray exists only on a real X display, not the offscreen platform.
    qputenv("QT_QPA_PLATFORM", "xcb");
    return new QApplication(argc, argv);
  }();
  return *instance;
}

// The names the bus can start, sorted and joined for a readable failure.
std::string activatableNames(const QDBusConnection& bus) {
  QDBusReply<QStringList> names = bus.interface()->activatableServiceNames();
  EXPECT_TRUE(names.isValid()) << names.error().message().toStdString();
  QStringList sorted = names.value();
  sorted.sort();
  return sorted.join(QStringLiteral(" ")).toStdString();
}

// Processes events until done() holds; the limit only keeps a broken
// fixture from hanging the run.
bool processUntil(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 20000) QApplication::processEvents(QEventLoop::AllEvents, 50);
  return done();
}

class DesktopFixture : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr)
        << "run under scripts/ci/start-fixtures (source its env.sh)";
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "no session bus";
    ASSERT_EQ(app().platformName(), "xcb");
  }
};

TEST_F(DesktopFixture, TrayIconIsEmbeddedInTheSystemTray) {
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());

  QPixmap pixmap(22, 22);
  pixmap.fill(QColor("#3070c0"));
  QSystemTrayIcon icon{QIcon(pixmap)};
  icon.show();
  // The tray gives the docked icon its place; without a working tray the
  // geometry stays empty.
  EXPECT_TRUE(processUntil([&] { return !icon.geometry().isEmpty(); }));
  EXPECT_TRUE(icon.isVisible());
}

TEST_F(DesktopFixture, NotificationServerAnswers) {
  app();
  QDBusConnection bus = QDBusConnection::sessionBus();
  ASSERT_TRUE(bus.isConnected()) << bus.lastError().message().toStdString();
  QDBusInterface notifications("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               "org.freedesktop.Notifications", bus);
  ASSERT_TRUE(notifications.isValid()) << notifications.lastError().message().toStdString();

  QDBusMessage info = notifications.call("GetServerInformation");
  ASSERT_EQ(info.type(), QDBusMessage::ReplyMessage) << info.errorMessage().toStdString();
  // name, vendor, version and the protocol version the server speaks
  ASSERT_EQ(info.arguments().size(), 4);
  EXPECT_FALSE(info.arguments().at(0).toString().isEmpty());
  EXPECT_FALSE(info.arguments().at(3).toString().isEmpty());

  // A notification is accepted and gets an id, as the desktop layer expects.
  QDBusReply<uint> id = notifications.call("Notify", QString("mirel-smoke"), uint(0), QString(),
                                           QString("Smoke test"), QString("Fixture check"),
                                           QStringList(), QVariantMap(), int(1000));
  ASSERT_TRUE(id.isValid()) << id.error().message().toStdString();
  EXPECT_GT(id.value(), 0u);
  QDBusMessage closed = notifications.call("CloseNotification", id.value());
  EXPECT_EQ(closed.type(), QDBusMessage::ReplyMessage) << closed.errorMessage().toStdString();
}

// A portal, keyring or daemon installed on the machine must not answer a test
// that expects none: the fixtures' bus can start the accessibility bus only.
TEST_F(DesktopFixture, TheSessionBusStartsOnlyTheServicesTheTestsProvide) {
  app();
  QDBusConnection bus = QDBusConnection::sessionBus();
  ASSERT_TRUE(bus.isConnected()) << bus.lastError().message().toStdString();
  EXPECT_EQ(activatableNames(bus), "org.a11y.Bus org.freedesktop.DBus");
}

// And a bus a test starts for itself (writeSessionBusConfig) can start none.
TEST_F(DesktopFixture, APrivateBusOfATestStartsNoService) {
  app();
  mirel::test::TempDir dir;
  const auto socket = dir.path() / "bus";
  const QString address = QStringLiteral("unix:path=") + QString::fromStdString(socket.string());
  QProcess daemon;
  daemon.start(QStringLiteral("dbus-daemon"),
               {QStringLiteral("--config-file=") +
                    QString::fromStdString(mirel::test::writeSessionBusConfig(dir.path()).string()),
                QStringLiteral("--nofork"), QStringLiteral("--print-address"), QStringLiteral("--address=") + address});
  ASSERT_TRUE(daemon.waitForStarted()) << daemon.errorString().toStdString();
  // It prints its address once it listens; its socket file comes a moment
  // earlier, when a connection is still refused.
  QByteArray printed;
  EXPECT_TRUE(processUntil([&] {
    printed += daemon.readAllStandardOutput();
    return printed.contains("guid=");
  })) << daemon.readAllStandardError().toStdString();
  {
    QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("smoke-private"));
    ASSERT_TRUE(bus.isConnected()) << bus.lastError().message().toStdString();
    EXPECT_EQ(activatableNames(bus), "org.freedesktop.DBus");
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("smoke-private"));
  daemon.terminate();
  EXPECT_TRUE(daemon.waitForFinished());
}

}  // namespace
