/*
 * Asks the user for one audio file, through the desktop portal over D-Bus or, when the bus is not
 * connected or the call fails, through Qt's own dialog. chooseAudioFile() stores the callback, and
 * a stored callback is what marks a request as open. The portal answers twice: the method reply
 * only names the request object, and the choice comes later as that object's Response signal. Both
 * routes end in finish(), which clears the request, reports the dialog closed and hands over the
 * path, or nullopt for a cancel.
 */
#include "app/shell/desktop_file_chooser.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>
#include <QUrl>

#include "base/logging.h"

namespace mirel::app {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kFileChooser = QStringLiteral("org.freedesktop.portal.FileChooser");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kTitle = QStringLiteral("Choose Audio File");
// A portal that takes longer than this to take the request is not answering.
constexpr int kPortalCallTimeoutMs = 3000;

// The MIME types of the accepted formats, beside the patterns: a desktop's
// dialog may match patterns with case.
const QStringList kMimeTypes = {QStringLiteral("audio/x-wav"),  QStringLiteral("audio/wav"),
                                QStringLiteral("audio/mpeg"),   QStringLiteral("audio/mp4"),
                                QStringLiteral("audio/x-m4a"),  QStringLiteral("audio/aac"),
                                QStringLiteral("audio/x-aiff"), QStringLiteral("audio/x-caf"),
                                QStringLiteral("audio/flac")};

}  // namespace

// QtDBus also works out the D-Bus signature from this operator, so the field order and types are
// part of the protocol: a quint32 and then a string give (us).
QDBusArgument& operator<<(QDBusArgument& out, const PortalFileFilter::Rule& rule) {
  out.beginStructure();
  out << rule.kind << rule.pattern;
  out.endStructure();
  return out;
}

// Reads in the order the writer above uses; the two must change together.
const QDBusArgument& operator>>(const QDBusArgument& in, PortalFileFilter::Rule& rule) {
  in.beginStructure();
  in >> rule.kind >> rule.pattern;
  in.endStructure();
  return in;
}

// The rules list nests the (us) structures, which makes the whole filter (sa(us)).
QDBusArgument& operator<<(QDBusArgument& out, const PortalFileFilter& filter) {
  out.beginStructure();
  out << filter.name << filter.rules;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, PortalFileFilter& filter) {
  in.beginStructure();
  in >> filter.name >> filter.rules;
  in.endStructure();
  return in;
}

// The static's initialiser runs once however many choosers are made. The list types need
// registering besides their elements, because a filter holds a list of rules and the "filters"
// option is a list of filters.
void registerPortalFileFilterTypes() {
  static const bool once = [] {
    qDBusRegisterMetaType<PortalFileFilter::Rule>();
    qDBusRegisterMetaType<QList<PortalFileFilter::Rule>>();
    qDBusRegisterMetaType<PortalFileFilter>();
    qDBusRegisterMetaType<QList<PortalFileFilter>>();
    return true;
  }();
  (void)once;
}

DesktopAudioFileChooser::DesktopAudioFileChooser(std::function<void(bool)> dialogOpen, QDBusConnection bus,
                                                 QObject* parent)
    : QObject(parent), dialogOpen_(std::move(dialogOpen)), bus_(std::move(bus)) {
  registerPortalFileFilterTypes();
}

// Qt's dialog has no parent to delete it, so one still open is deleted here; the QPointer is
// already null if it closed earlier.
DesktopAudioFileChooser::~DesktopAudioFileChooser() {
  if (dialog_) delete dialog_.data();
}

QStringList DesktopAudioFileChooser::extensions() {
  return {QStringLiteral("wav"), QStringLiteral("mp3"), QStringLiteral("m4a"), QStringLiteral("aac"),
          QStringLiteral("aiff"), QStringLiteral("aif"), QStringLiteral("caf"), QStringLiteral("flac")};
}

// The text doubles as Qt's filter syntax: openQtDialog() passes it on and Qt takes the patterns
// from the parentheses.
QString DesktopAudioFileChooser::filterName() {
  QStringList patterns;
  for (const QString& e : extensions()) patterns << QStringLiteral("*.") + e;
  return QStringLiteral("Audio files (%1)").arg(patterns.join(QLatin1Char(' ')));
}

// Each folder is checked on every call, since the last one may have been removed or unmounted
// since it was used.
QString DesktopAudioFileChooser::startFolder() const {
  if (!lastFolder_.isEmpty() && QDir(lastFolder_).exists()) return lastFolder_;
  const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
  if (!music.isEmpty() && QDir(music).exists()) return music;
  return QDir::homePath();
}

void DesktopAudioFileChooser::chooseAudioFile(Done done) {
  // One dialog at a time: a second request while one is open is cancelled.
  if (done_) {
    if (done) done(std::nullopt);
    if (dialog_) dialog_->raise();
    return;
  }
  done_ = std::move(done);
  if (dialogOpen_) dialogOpen_(true);
  if (!bus_.isConnected()) {
    openQtDialog();
    return;
  }
  // The portal names the request object after our connection and a token;
  // listening there before asking means no answer can come too early.
  const QString token = QStringLiteral("mirel%1").arg(++requests_);
  // The unique name loses its colon and its dots become underscores: ":1.42" turns into "1_42",
  // and the first request's path ends in "/request/1_42/mirel1".
  QString sender = bus_.baseService().mid(1);
  sender.replace(QLatin1Char('.'), QLatin1Char('_'));
  requestPath_ = kPortalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
  // The empty service name matches any sender. The later disconnect calls must repeat these same
  // arguments to remove the subscription.
  bus_.connect(QString(), requestPath_, kRequest, QStringLiteral("Response"), this,
               SLOT(portalResponse(uint, QVariantMap)));

  PortalFileFilter filter;
  filter.name = filterName();
  // Both cases of each extension are listed, "*.wav" and "*.WAV"; a mixed "*.Wav" is left to the
  // MIME rules. Eight extensions and nine types make 25 rules.
  for (const QString& e : extensions()) {
    filter.rules.append({0, QStringLiteral("*.") + e});
    filter.rules.append({0, QStringLiteral("*.") + e.toUpper()});
  }
  for (const QString& mime : kMimeTypes) filter.rules.append({1, mime});
  // The portal takes the folder as a zero-terminated byte array, not a string, so the file
  // system's own encoding is kept.
  QByteArray folder = QFile::encodeName(startFolder());
  folder.append('\0');
  QVariantMap options;
  options.insert(QStringLiteral("handle_token"), token);
  options.insert(QStringLiteral("modal"), true);
  options.insert(QStringLiteral("filters"), QVariant::fromValue(QList<PortalFileFilter>{filter}));
  options.insert(QStringLiteral("current_filter"), QVariant::fromValue(filter));
  options.insert(QStringLiteral("current_folder"), folder);

  QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kFileChooser, QStringLiteral("OpenFile"));
  call << QString() << kTitle << options;
  // The timeout covers only the reply that names the request; the user may take any time to
  // choose, as that answer is a signal.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kPortalCallTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    QDBusPendingReply<QDBusObjectPath> reply = *w;
    if (reply.isError()) {
      base::Logger("NewSession").info("No file chooser portal (%s); using Qt's dialog",
                                      reply.error().message().toStdString());
      // Unsubscribed before the fallback, so a late answer from the portal can't finish the
      // request Qt's dialog now serves.
      bus_.disconnect(QString(), requestPath_, kRequest, QStringLiteral("Response"), this,
                      SLOT(portalResponse(uint, QVariantMap)));
      requestPath_.clear();
      openQtDialog();
      return;
    }
    // Older portals choose the path themselves.
    const QString path = reply.value().path();
    if (path != requestPath_) {
      bus_.disconnect(QString(), requestPath_, kRequest, QStringLiteral("Response"), this,
                      SLOT(portalResponse(uint, QVariantMap)));
      requestPath_ = path;
      bus_.connect(QString(), requestPath_, kRequest, QStringLiteral("Response"), this,
                   SLOT(portalResponse(uint, QVariantMap)));
    }
  });
}

void DesktopAudioFileChooser::portalResponse(uint response, const QVariantMap& results) {
  bus_.disconnect(QString(), requestPath_, kRequest, QStringLiteral("Response"), this,
                  SLOT(portalResponse(uint, QVariantMap)));
  requestPath_.clear();
  std::optional<std::filesystem::path> file;
  // 0 means the user chose; other codes are a cancel or an abort. A cancel, an empty list and a
  // URI that is no local file all leave `file` empty, and the callback still runs.
  if (response == 0) {
    const QStringList uris = results.value(QStringLiteral("uris")).toStringList();
    const QUrl url = uris.isEmpty() ? QUrl() : QUrl(uris.first());
    if (url.isLocalFile()) file = std::filesystem::path(QFile::encodeName(url.toLocalFile()).toStdString());
  }
  finish(std::move(file));
}

void DesktopAudioFileChooser::openQtDialog() {
  auto* dialog = new QFileDialog(nullptr, kTitle, startFolder(), filterName());
  dialog_ = dialog;
  dialog->setObjectName(QStringLiteral("audioFileDialog"));
  // The dialog deletes itself on closing, which also sets dialog_ to null.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  // Qt's own widget is used so that the window flag set below applies to it.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  // Above the popover, which stays on top.
  dialog->setWindowFlag(Qt::WindowStaysOnTopHint);
  connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& chosen) {
    finish(std::filesystem::path(QFile::encodeName(chosen).toStdString()));
  });
  connect(dialog, &QFileDialog::rejected, this, [this] { finish(std::nullopt); });
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

// Without a stored callback the request is already over and the call is ignored. Only a chosen
// file changes the remembered folder: "/home/u/Music/a.wav" leaves "/home/u/Music".
void DesktopAudioFileChooser::finish(std::optional<std::filesystem::path> file) {
  if (!done_) return;
  if (file) lastFolder_ = QString::fromStdString(file->parent_path().string());
  // Taken out and cleared before it is called, so the callback may start a new request at once;
  // the explicit null is needed as a moved-from std::function has no defined content.
  auto done = std::move(done_);
  done_ = nullptr;
  if (dialogOpen_) dialogOpen_(false);
  done(std::move(file));
}

}  // namespace mirel::app
