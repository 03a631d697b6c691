#pragma once
// The "+" sheet's audio file chooser on this desktop: the XDG desktop
// portal's FileChooser when the session bus has one that answers (the
// desktop's own dialog), else Qt's file dialog as a top-level window of its
// own, never squeezed into the popover. Either starts in the folder of the
// last file chosen, else the user's Music folder (XDG user dirs), else home,
// and offers one readable filter, "Audio files (*.wav *.mp3 ...)", matched
// without regard to case. While a dialog is open the popover stays shown.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QFileDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <filesystem>
#include <functional>
#include <optional>

#include "ui/popover/new_session/new_session_services.h"



namespace mirel::app {

// One filter of the portal's "filters" option, a(sa(us)): a name and its
// rules (0: glob pattern, 1: MIME type).
struct PortalFileFilter {
  struct Rule {
    quint32 kind = 0;
    QString pattern;
  };
  QString name;
  QList<Rule> rules;
};
QDBusArgument& operator<<(QDBusArgument& out, const PortalFileFilter::Rule& rule);
const QDBusArgument& operator>>(const QDBusArgument& in, PortalFileFilter::Rule& rule);
QDBusArgument& operator<<(QDBusArgument& out, const PortalFileFilter& filter);
const QDBusArgument& operator>>(const QDBusArgument& in, PortalFileFilter& filter);
// Registers the types with QtDBus; once, before the first call.
void registerPortalFileFilterTypes();

class DesktopAudioFileChooser final : public QObject, public ui::popover::AudioFileChooser {
  Q_OBJECT
 public:
  using Done = std::function<void(std::optional<std::filesystem::path>)>;

  // `dialogOpen` is told when a dialog opens and closes (the popover keeps
  // itself shown meanwhile). `bus` is where the portal is looked for.
  explicit DesktopAudioFileChooser(std::function<void(bool open)> dialogOpen,
                                   QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
  ~DesktopAudioFileChooser() override;

  void chooseAudioFile(Done done) override;

  QString startFolder() const;
  static QString filterName();
  static QStringList extensions();
  // Qt's dialog while it is open (null otherwise, or when the portal answers).
  QFileDialog* qtDialog() const { return dialog_; }

 private Q_SLOTS:
  void portalResponse(uint response, const QVariantMap& results);

 private:
  void openQtDialog();
  void finish(std::optional<std::filesystem::path> file);

  std::function<void(bool)> dialogOpen_;
  QDBusConnection bus_;
  Done done_;
  QString lastFolder_;
  QString requestPath_;
  QPointer<QFileDialog> dialog_;
  unsigned requests_ = 0;
};

}  // namespace mirel::app

Q_DECLARE_METATYPE(mirel::app::PortalFileFilter::Rule)
Q_DECLARE_METATYPE(mirel::app::PortalFileFilter)
