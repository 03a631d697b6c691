#pragma once
// Stand-ins for the XDG desktop portal's FileChooser and GlobalShortcuts,
// each on a bus of the test's own (a private dbus-daemon, so they clash with
// no other portal stand-in a fixture may run): they own
// org.freedesktop.portal.Desktop, record the requests, and answer on the
// request objects as they were told to.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QThread>
#include <QVariantMap>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "app/shell/desktop_file_chooser.h"
#include "child_process.h"
#include "support/temp_env.h"

namespace mirel::test {

// a(sa{sv}): a shortcut as the portal takes and returns it (id, and
// "description", "preferred_trigger" or "trigger_description").
struct PortalShortcut {
  QString id;
  QVariantMap properties;
};
QDBusArgument& operator<<(QDBusArgument& out, const PortalShortcut& s);
const QDBusArgument& operator>>(const QDBusArgument& in, PortalShortcut& s);

// A private session bus; address() for clients.
class PrivateBus {
 public:
  PrivateBus();
  bool running() const { return running_; }
  QString address() const;
  // A new connection of its own to the bus.
  QDBusConnection connect(const QString& name) const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> daemon_;
  bool running_ = false;
};

class FileChooserPortalStandIn : public QObject {
  Q_OBJECT
 public:
  struct Request {
    QString parentWindow, title, token;
    QList<app::PortalFileFilter> filters;
    QByteArray currentFolder;
  };
  explicit FileChooserPortalStandIn(const PrivateBus& bus);
  ~FileChooserPortalStandIn() override;
  bool serving() const { return serving_; }

  // What the next requests are answered with: 0 with the file, or 1 (cancelled).
  uint response = 0;
  QString file;
  std::vector<Request> requests;

  QDBusObjectPath openFile(const QString& parentWindow, const QString& title, const QVariantMap& options,
                           const QDBusMessage& message);

 private:
  QDBusConnection connection_;
  bool serving_ = false;
};

// Serves from a thread of its own: the application asks whether the portal
// is there with a call that blocks its main thread, as it may with a portal
// in another process.
class GlobalShortcutsPortalStandIn : public QObject {
  Q_OBJECT
 public:
  explicit GlobalShortcutsPortalStandIn(const PrivateBus& bus);
  ~GlobalShortcutsPortalStandIn() override;
  bool serving() const { return serving_; }

  // The answer to BindShortcuts: 0 with these trigger descriptions by id, or
  // another response (refused).
  uint bindResponse = 0;
  std::map<QString, QString> triggers;
  QList<PortalShortcut> bound;
  QString session;

  // The desktop's key going down and up.
  void activate(const QString& id);
  void deactivate(const QString& id);

  QDBusObjectPath createSession(const QVariantMap& options, const QDBusMessage& message);
  QDBusObjectPath bindShortcuts(const QDBusObjectPath& session, const QList<PortalShortcut>& shortcuts,
                                const QVariantMap& options, const QDBusMessage& message);

 private:
  void respond(const QDBusMessage& message, const QString& token, uint response, const QVariantMap& results);
  QDBusConnection connection_;
  bool serving_ = false;
  QThread thread_;
};

}  // namespace mirel::test

Q_DECLARE_METATYPE(mirel::test::PortalShortcut)
