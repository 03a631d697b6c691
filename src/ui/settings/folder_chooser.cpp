/*
 * Opens a Qt Quick folder dialog and reports the outcome through a callback. chooseFolder()
 * borrows the QML engine of the parent window, creates the dialog from inline QML and attaches a
 * relay that turns its accepted or rejected signal into one call. The callback gets a local path,
 * or nullopt when the dialog is rejected, the folder is not local or the set-up fails.
 */
#include "ui/settings/folder_chooser.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QTimer>
#include <QUrl>

#include "base/logging.h"

namespace mirel::ui::settings {

namespace {

QQmlEngine* engineOf(QWindow* window) {
  if (!window) return nullptr;
  if (auto* view = qobject_cast<QQuickView*>(window)) return view->engine();
  if (QQmlEngine* engine = qmlEngine(window)) return engine;
  if (auto* quick = qobject_cast<QQuickWindow*>(window)) {
    // A window created from C++ may have no engine of its own, while items loaded into it from QML
    // do.
    for (QQuickItem* item : quick->contentItem()->childItems()) {
      if (QQmlEngine* engine = qmlEngine(item)) return engine;
    }
  }
  return nullptr;
}

}  // namespace

// Being a child of the dialog, the relay is deleted along with it.
FolderDialogRelay::FolderDialogRelay(QObject* dialog, FolderChooser::Done done)
    : QObject(dialog), dialog_(dialog), done_(std::move(done)) {}

void FolderDialogRelay::accepted() {
  const QUrl url = dialog_ ? dialog_->property("selectedFolder").toUrl() : QUrl();
  if (url.isLocalFile()) return finish(url.toLocalFile());
  finish(std::nullopt);
}

void FolderDialogRelay::rejected() { finish(std::nullopt); }

void FolderDialogRelay::finish(std::optional<QString> folder) {
  if (!done_) return;
  // done_ is emptied before the call, so a further signal, even one raised inside the callback,
  // stops at the check above.
  auto done = std::exchange(done_, nullptr);
  done(std::move(folder));
  if (dialog_) dialog_->deleteLater();
}

void QuickFolderChooser::chooseFolder(const QString& title, QWindow* parent, Done done) {
  QQmlEngine* engine = engineOf(parent);
  if (!engine) {
    base::Logger("Settings").error("No window to show the folder dialog on");
    // The zero timer delivers the answer from the event loop, so the callback does not run before
    // chooseFolder() has returned.
    QTimer::singleShot(0, [done] { done(std::nullopt); });
    return;
  }
  QQmlComponent component(engine);
  component.setData("import QtQuick\nimport QtQuick.Dialogs\nFolderDialog {}\n", QUrl());
  QObject* dialog = component.create();
  if (!dialog) {
    base::Logger("Settings").error("Failed to create the folder dialog: %s", component.errorString().toStdString());
    QTimer::singleShot(0, [done] { done(std::nullopt); });
    return;
  }
  // C++ ownership keeps the QML garbage collector from deleting the dialog. The parent window
  // bounds its life instead, unless finish() schedules its deletion earlier.
  QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);
  dialog->setParent(parent);
  dialog->setProperty("title", title);
  dialog->setProperty("parentWindow", QVariant::fromValue(parent));
  auto* relay = new FolderDialogRelay(dialog, std::move(done));
  // The dialog is known here only as a QObject, so its signals are connected by name.
  QObject::connect(dialog, SIGNAL(accepted()), relay, SLOT(accepted()));
  QObject::connect(dialog, SIGNAL(rejected()), relay, SLOT(rejected()));
  QMetaObject::invokeMethod(dialog, "open");
}

std::shared_ptr<FolderChooser> makeQuickFolderChooser() { return std::make_shared<QuickFolderChooser>(); }

}  // namespace mirel::ui::settings
