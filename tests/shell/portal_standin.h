#pragma once
// A stand-in for the XDG desktop portal's FileChooser on a bus of the test's
// own (a private dbus-daemon, so it clashes with no other portal stand-in a
// fixture may run): owns org.freedesktop.portal.Desktop, records each
// OpenFile request, and answers on the request object with the response
// and file it was told to give.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <filesystem>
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

}  // namespace mirel::test
