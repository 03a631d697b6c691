#pragma once
// Stand-ins for the XDG desktop portal's FileChooser and GlobalShortcuts,
// each on a bus of the test's own (a private dbus-daemon, so they clash with
// no other portal stand-in a fixture may run): they own
// org.freedesktop.portal.Desktop, record the requests, and answer on the
// request objects as they were told to. The shortcuts are served by the
// Wayland test bed's stand-in script, the one place its portal lives.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "app/shell/desktop_file_chooser.h"
#include "child_process.h"
#include "support/temp_env.h"

namespace mirel::test {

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

// The portal stand-in of the Wayland test bed (scripts/ci/portal-wayland-
// standin.py) on the private bus, serving GlobalShortcuts only: it binds
// what it is asked to and records the calls; the test presses and releases
// the bound shortcuts through it.
class ShortcutsPortalStandIn {
 public:
  // `options`: the script's own ("--refuse", "GlobalShortcuts", "--trigger", "record=Ctrl+Alt+R").
  ShortcutsPortalStandIn(const PrivateBus& bus, std::vector<std::string> options = {});
  ~ShortcutsPortalStandIn();
  bool serving() const { return serving_; }
  // Every call so far, one JSON line each.
  std::string calls() const;
  // The desktop's key going down and up.
  void activate(const QString& id);
  void deactivate(const QString& id);

 private:
  QDBusMessage control(const QString& method, const QVariantList& arguments) const;
  TempDir dir_;
  QDBusConnection connection_;
  std::unique_ptr<ChildProcess> script_;
  bool serving_ = false;
};

}  // namespace mirel::test
