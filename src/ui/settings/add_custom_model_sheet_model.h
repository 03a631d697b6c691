#pragma once
// The sheet that registers a custom Whisper model: a repository on the
// model hub (downloaded later from its row) or a model folder on this disk
// (used in place). Every field is its own state, so switching the source
// keeps what was typed for the other. A refused add keeps the sheet open
// with the reason in errorMessage; a good one emits dismissed().
//
//   AddCustomModelSheetModel sheet(manager, chooser);
//   sheet.setDisplayName("Medical"); sheet.setRepoId("org/repo"); sheet.setVariant("large-v3");
//   if (sheet.canAddModel()) sheet.addCustomModel();
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWindow>
#include <QtQml/qqmlregistration.h>
#include <memory>

#include "ui/settings/folder_chooser.h"

namespace mirel::transcription {
class ModelManager;
}

namespace mirel::ui::settings {

class AddCustomModelSheetModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by ModelsTabModel")
  Q_PROPERTY(QStringList modelSources READ modelSources CONSTANT)
  Q_PROPERTY(QString modelSource READ modelSource WRITE setModelSource NOTIFY fieldsChanged)
  Q_PROPERTY(bool isLocalFolder READ isLocalFolder NOTIFY fieldsChanged)
  Q_PROPERTY(QString displayName READ displayName WRITE setDisplayName NOTIFY fieldsChanged)
  Q_PROPERTY(QString repoId READ repoId WRITE setRepoId NOTIFY fieldsChanged)
  Q_PROPERTY(QString variant READ variant WRITE setVariant NOTIFY fieldsChanged)
  Q_PROPERTY(QString sizeHint READ sizeHint WRITE setSizeHint NOTIFY fieldsChanged)
  Q_PROPERTY(QString localPath READ localPath WRITE setLocalPath NOTIFY fieldsChanged)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
  Q_PROPERTY(bool canAddModel READ canAddModel NOTIFY fieldsChanged)

 public:
  static constexpr const char* kHuggingFace = "HuggingFace";
  static constexpr const char* kLocalFolder = "Local Folder";

  AddCustomModelSheetModel(transcription::ModelManager& manager, std::shared_ptr<FolderChooser> chooser,
                           QWindow* host, QObject* parent = nullptr);

  QStringList modelSources() const { return {kHuggingFace, kLocalFolder}; }
  QString modelSource() const { return modelSource_; }
  // Only the two sources; anything else is ignored.
  void setModelSource(const QString& source);
  bool isLocalFolder() const { return modelSource_ == kLocalFolder; }
  QString displayName() const { return displayName_; }
  void setDisplayName(const QString& v) { set(displayName_, v); }
  QString repoId() const { return repoId_; }
  void setRepoId(const QString& v) { set(repoId_, v); }
  QString variant() const { return variant_; }
  void setVariant(const QString& v) { set(variant_, v); }
  QString sizeHint() const { return sizeHint_; }
  void setSizeHint(const QString& v) { set(sizeHint_, v); }
  QString localPath() const { return localPath_; }
  void setLocalPath(const QString& v) { set(localPath_, v); }
  QString errorMessage() const { return errorMessage_; }

  bool canAddModel() const;
  // The "Add Model" action: true when the model was added and the sheet closes.
  Q_INVOKABLE bool addCustomModel();
  // "Browse...": the chosen folder fills the path, and an empty name.
  Q_INVOKABLE void browseModelFolder();

  // Space separators and tabs off both ends; line breaks stay.
  static QString trimmed(const QString& text);

 Q_SIGNALS:
  void fieldsChanged();
  void errorMessageChanged();
  void dismissed();

 private:
  void set(QString& field, const QString& value);
  void setError(const QString& message);

  transcription::ModelManager& manager_;
  std::shared_ptr<FolderChooser> chooser_;
  QPointer<QWindow> host_;
  QString modelSource_ = kHuggingFace;
  QString displayName_, repoId_, variant_, sizeHint_, localPath_, errorMessage_;
};

}  // namespace mirel::ui::settings
