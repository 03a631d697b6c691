#pragma once
// The two hot keys through the XDG desktop portal's GlobalShortcuts, where
// the desktop offers it: one session, both shortcuts bound with their
// preferred triggers (the desktop may ask the user, and shows and changes
// them in its keyboard settings); Activated and Deactivated arrive as
// presses and releases. Whether the portal is there is asked once, at
// once (its "version" property); the binding itself answers later.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <map>
#include <string>

namespace mirel::app {

// a(sa{sv}): a shortcut as the portal takes and returns it (id, and
// "description", "preferred_trigger" or "trigger_description").
struct PortalShortcut {
  QString id;
  QVariantMap properties;
};
QDBusArgument& operator<<(QDBusArgument& out, const PortalShortcut& s);
const QDBusArgument& operator>>(const QDBusArgument& in, PortalShortcut& s);
void registerPortalShortcutTypes();

class PortalGlobalShortcuts : public QObject {
  Q_OBJECT
 public:
  struct Shortcut {
    QString id;
    QString description;
    QString preferredTrigger;  // "CTRL+ALT+space" (the XDG shortcuts notation)
  };
  // The triggers the desktop settled on, by id ("Ctrl+Alt+Space"); empty
  // when the binding failed.
  using Bound = std::function<void(bool ok, const std::map<QString, QString>& triggers)>;

  explicit PortalGlobalShortcuts(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
  ~PortalGlobalShortcuts() override;

  // The portal answers on the bus with a GlobalShortcuts version.
  bool available() const;
  // Creates the session and binds; `bound` runs once, later.
  void bind(std::vector<Shortcut> shortcuts, Bound bound);

  std::function<void(const QString& id)> activated, deactivated;

 private Q_SLOTS:
  void sessionCreated(uint response, const QVariantMap& results);
  void shortcutsBound(uint response, const QVariantMap& results);
  void onActivated(const QDBusMessage& signal);
  void onDeactivated(const QDBusMessage& signal);

 private:
  // Sends a portal request and waits for its Response at the path the
  // portal names after our connection and the token.
  void request(const QString& method, const QVariantList& arguments, const QString& token, const char* slot);
  void fail(const QString& why);

  QDBusConnection bus_;
  std::vector<Shortcut> shortcuts_;
  Bound bound_;
  QString session_;
  QString requestPath_;
  const char* requestSlot_ = nullptr;
  unsigned tokens_ = 0;
};

}  // namespace mirel::app

Q_DECLARE_METATYPE(mirel::app::PortalShortcut)
