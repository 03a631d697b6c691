/*
 * Carries out what the rows of the Models tab ask for and holds the state of the delete question
 * and the add-model sheet. Actions look the id up in the list model, call the catalogue, and let
 * the rows follow through the list's own sync. Deleting from the trash button takes two steps:
 * requestDeleteModel() stores the id and the message, then confirmDeleteModel() or
 * cancelDeleteModel() clears them. Whether the sheet and the licence viewer show is decided by
 * flags on the window, set here as properties.
 */
#include "ui/settings/models_tab_model.h"

#include "common/settings_keys.h"
#include "common/third_party_notices.h"
#include "transcription/model_manager.h"
#include "ui/settings/settings_view_model.h"

namespace mirel::ui::settings {

namespace keys = common::keys;
using transcription::ModelManager;

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

ModelsTabModel::ModelsTabModel(SettingsViewModel& window, ModelManager* manager,
                               std::shared_ptr<FolderChooser> chooser, QObject* parent)
    : QObject(parent),
      window_(window),
      manager_(manager),
      chooser_(std::move(chooser)),
      selectedModel_(window.binding(keys::selectedModel)) {
  if (!manager_) {
    // A window built without the catalogue (some shell tests) gets one of its own on its services.
    ModelManager::Dependencies d;
    d.mainQueue = &window.queue();
    d.eventBus = &window.bus();
    d.settings = &window.store();
    d.taskPool = &window.pool();
    owned_ = std::make_unique<ModelManager>(std::move(d));
    manager_ = owned_.get();
  }
  // The filters take all_ as their source, so it is made first. All three are children of this
  // object, which deletes them.
  all_ = new ModelListModel(*manager_, window.bus(), selectedModel_, this);
  builtIn_ = new ModelListFilter(all_, false, this);
  custom_ = new ModelListFilter(all_, true, this);
}

ModelsTabModel::~ModelsTabModel() = default;

void ModelsTabModel::setHostWindow(QWindow* window) {
  if (host_ == window) return;
  host_ = window;
  Q_EMIT hostWindowChanged();
}

void ModelsTabModel::selectModelAction(const QString& id) {
  const auto* model = all_->find(id);
  if (!model || !model->isDownloaded) return;
  const std::string current = selectedModel_->stringValue();
  // The catalogue decides first, given the current id; the setting is written only if it agrees,
  // so a refusal leaves the stored selection as it was.
  if (manager_->selectModel(id.toStdString(), current)) selectedModel_->setValue(id);
}

void ModelsTabModel::downloadModelTask(const QString& id) {
  const auto* model = all_->find(id);
  if (!model) return;
  // Copied now because model points into the list's rows, which may be replaced long before the
  // download ends.
  const QString name = text(model->name);
  QPointer<SettingsViewModel> window(&window_);
  // Never cancelled, not even when the window closes: the row follows the
  // catalogue; only a failure is told, to a window still there.
  manager_->downloadModel(id.toStdString(), [window, name](ModelManager::FolderResult result) {
    // get() rethrows the download's failure here; a success needs no action.
    try {
      result.get();
    } catch (const std::exception& e) {
      if (window) window->reportError(QStringLiteral("Failed to download ") + name + QStringLiteral(": ") +
                                      QString::fromUtf8(e.what()));
    }
  });
}

// Unlike the other actions, this one goes on when the list has no such row, and uses the id as the
// name in an error. The name is copied before the deletion, which may change the rows.
void ModelsTabModel::deleteModelAction(const QString& id) {
  const auto* model = all_->find(id);
  const QString name = model ? text(model->name) : id;
  try {
    manager_->deleteModel(id.toStdString());
  } catch (const std::exception& e) {
    window_.reportError(QStringLiteral("Failed to delete ") + name + QStringLiteral(": ") +
                        QString::fromUtf8(e.what()));
  }
}

QString ModelsTabModel::confirmationText(const ModelManager::Model& model) const {
  const QString name = text(model.name);
  bool localFolder = false;
  if (transcription::isCustomModelId(model.id)) {
    for (const auto& d : manager_->loadCustomModels()) {
      // A custom model without a repository id counts as a local folder: the message then says
      // that it only leaves the list, rather than that files are deleted.
      if (d.id == model.id) localFolder = d.repoId.empty();
    }
  }
  QString message = localFolder
                        ? QStringLiteral("This will remove %1 from the list. Its folder is kept.").arg(name)
                        : QStringLiteral("This will delete the downloaded files of %1. You can download it again "
                                         "later.")
                              .arg(name);
  if (selectedModel_->stringValue() == model.id) {
    // The catalogue's rule: the first downloaded model left, else Voxtral.
    QString next;
    // Names the model that would take over. With A and B downloaded in that order, deleting the
    // selected A names B; if A is the only one, the loop finds nothing and Voxtral is named.
    for (const auto& m : manager_->downloadedModels()) {
      if (m.id == model.id) continue;
      next = text(m.name);
      break;
    }
    if (next.isEmpty()) {
      const auto* voxtral = all_->find(QStringLiteral("voxtral"));
      next = voxtral ? text(voxtral->name) : QStringLiteral("voxtral");
    }
    message += QStringLiteral(" Transcription will switch to %1.").arg(next);
  }
  return message;
}

void ModelsTabModel::requestDeleteModel(const QString& id) {
  const auto* model = all_->find(id);
  if (!model || !ModelListModel::showsTrash(model->engineType)) return;
  modelToDelete_ = id;
  // The message is fixed at this moment; a later change of the selection or the downloads doesn't
  // rewrite it while the question is open.
  deleteMessage_ = confirmationText(*model);
  Q_EMIT deleteConfirmationChanged();
}

void ModelsTabModel::confirmDeleteModel() {
  // The id is taken out and the question closed before the deletion runs, so an error alert comes
  // after it. A second confirmation finds an empty id and deletes nothing.
  const QString id = std::exchange(modelToDelete_, QString());
  deleteMessage_.clear();
  Q_EMIT deleteConfirmationChanged();
  if (!id.isEmpty()) deleteModelAction(id);
}

void ModelsTabModel::cancelDeleteModel() {
  // With no question open there is nothing to clear, so no signal goes out.
  if (modelToDelete_.isEmpty()) return;
  modelToDelete_.clear();
  deleteMessage_.clear();
  Q_EMIT deleteConfirmationChanged();
}

void ModelsTabModel::openAddCustomModelSheet() {
  // The old sheet is deleted from the event loop, not at once, because a view or one of its own
  // calls may still be using it.
  if (sheet_) sheet_->deleteLater();
  sheet_ = new AddCustomModelSheetModel(*manager_, chooser_, host_, this);
  connect(sheet_, &AddCustomModelSheetModel::dismissed, this, &ModelsTabModel::closeAddCustomModelSheet);
  // The new sheet is announced before the flag is set, so the view already has the fresh object
  // when it opens.
  Q_EMIT addCustomModelSheetChanged();
  window_.setProperty("showAddCustomModelSheet", true);
}

// Only the flag is cleared; the sheet object stays until the next opening replaces it or this
// object goes.
void ModelsTabModel::closeAddCustomModelSheet() { window_.setProperty("showAddCustomModelSheet", false); }

void ModelsTabModel::openModelLicenses() { window_.setProperty("showModelLicenses", true); }

QString ModelsTabModel::thirdPartyNotices() const { return QString::fromStdString(common::loadThirdPartyNotices()); }

}  // namespace mirel::ui::settings
