#pragma once
// The Models tab: the built-in and custom model lists, and what their rows
// do (select, download, delete after a confirmation), the add-custom-model
// sheet, the licence viewer's flag and the software notices. Failures go to
// the window's "Error" alert as "Failed to download <name>: ..." or
// "Failed to delete <name>: ...". Main thread only.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWindow>
#include <QtQml/qqmlregistration.h>
#include <memory>

#include "ui/settings/add_custom_model_sheet_model.h"
#include "ui/settings/folder_chooser.h"
#include "ui/settings/model_list_model.h"

namespace mirel::transcription {
class ModelManager;
}

namespace mirel::ui::settings {

class SettingsViewModel;

class ModelsTabModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("part of SettingsViewModel")
  Q_PROPERTY(mirel::ui::settings::ModelListModel* allModels READ allModels CONSTANT)
  Q_PROPERTY(mirel::ui::settings::ModelListFilter* builtInModels READ builtInModels CONSTANT)
  Q_PROPERTY(mirel::ui::settings::ModelListFilter* customModels READ customModels CONSTANT)
  Q_PROPERTY(bool showDeleteModelConfirmation READ showDeleteModelConfirmation NOTIFY deleteConfirmationChanged)
  Q_PROPERTY(QString deleteConfirmationMessage READ deleteConfirmationMessage NOTIFY deleteConfirmationChanged)
  Q_PROPERTY(mirel::ui::settings::AddCustomModelSheetModel* addCustomModelSheet READ addCustomModelSheet NOTIFY
                 addCustomModelSheetChanged)
  // The window the folder dialog is transient for; the view sets it.
  Q_PROPERTY(QWindow* hostWindow READ hostWindow WRITE setHostWindow NOTIFY hostWindowChanged)

 public:
  ModelsTabModel(SettingsViewModel& window, transcription::ModelManager* manager,
                 std::shared_ptr<FolderChooser> chooser, QObject* parent = nullptr);
  ~ModelsTabModel() override;
  transcription::ModelManager& manager() const { return *manager_; }

  ModelListModel* allModels() const { return all_; }
  ModelListFilter* builtInModels() const { return builtIn_; }
  ModelListFilter* customModels() const { return custom_; }
  bool showDeleteModelConfirmation() const { return !modelToDelete_.isEmpty(); }
  QString modelToDelete() const { return modelToDelete_; }
  QString deleteConfirmationMessage() const { return deleteMessage_; }
  AddCustomModelSheetModel* addCustomModelSheet() const { return sheet_; }
  QWindow* hostWindow() const { return host_; }
  void setHostWindow(QWindow* window);

  // A click on a row or its "Select": only a downloaded model, and only
  // when the catalogue takes it.
  Q_INVOKABLE void selectModelAction(const QString& id);
  // Starts the download and returns; its failure reaches the alert.
  Q_INVOKABLE void downloadModelTask(const QString& id);
  Q_INVOKABLE void deleteModelAction(const QString& id);
  // The trash button: asks first ("Delete Model?").
  Q_INVOKABLE void requestDeleteModel(const QString& id);
  Q_INVOKABLE void confirmDeleteModel();
  Q_INVOKABLE void cancelDeleteModel();
  // A fresh sheet each time, shown while the window's flag is set.
  Q_INVOKABLE void openAddCustomModelSheet();
  Q_INVOKABLE void closeAddCustomModelSheet();
  Q_INVOKABLE void openModelLicenses();
  Q_INVOKABLE QString thirdPartyNotices() const;

 Q_SIGNALS:
  void deleteConfirmationChanged();
  void addCustomModelSheetChanged();
  void hostWindowChanged();

 private:
  QString confirmationText(const transcription::ModelManager::Model& model) const;

  SettingsViewModel& window_;
  transcription::ModelManager* manager_;
  std::unique_ptr<transcription::ModelManager> owned_;
  std::shared_ptr<FolderChooser> chooser_;
  SettingBinding* selectedModel_;
  ModelListModel* all_ = nullptr;
  ModelListFilter* builtIn_ = nullptr;
  ModelListFilter* custom_ = nullptr;
  QString modelToDelete_, deleteMessage_;
  QPointer<AddCustomModelSheetModel> sheet_;
  QPointer<QWindow> host_;
};

}  // namespace mirel::ui::settings
