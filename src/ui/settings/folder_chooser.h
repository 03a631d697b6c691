#pragma once
// Asking the user for one folder. The sheet that adds a local model holds
// the interface; the real chooser is Qt Quick's FolderDialog (folders only),
// transient for the window that asks, and tests put a scripted one in.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWindow>
#include <functional>
#include <memory>
#include <optional>

namespace mirel::ui::settings {

class FolderChooser {
 public:
  using Done = std::function<void(std::optional<QString> folder)>;
  virtual ~FolderChooser() = default;
  // `done` runs once, later, on the main thread: the chosen folder's path, or
  // nothing when the user cancelled.
  virtual void chooseFolder(const QString& title, QWindow* parent, Done done) = 0;
};

// QtQuick.Dialogs' FolderDialog made in the QML engine of `parent`.
class QuickFolderChooser : public FolderChooser {
 public:
  void chooseFolder(const QString& title, QWindow* parent, Done done) override;
};

std::shared_ptr<FolderChooser> makeQuickFolderChooser();

// Relays the dialog's accepted()/rejected() to the caller, then deletes both.
class FolderDialogRelay : public QObject {
  Q_OBJECT
 public:
  FolderDialogRelay(QObject* dialog, FolderChooser::Done done);

 public Q_SLOTS:
  void accepted();
  void rejected();

 private:
  void finish(std::optional<QString> folder);
  QPointer<QObject> dialog_;
  FolderChooser::Done done_;
};

}  // namespace mirel::ui::settings
