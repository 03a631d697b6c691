/*
 * Checks the typed fields and hands them to the model manager, either as a folder on disk or as a
 * hub repository with a variant. The field setters share one compare-and-store helper, so a single
 * fieldsChanged() refreshes the fields and canAddModel together. Surrounding blanks stay in the
 * fields and come off only when a value is checked or passed on. An add clears the old error
 * first, and dismissed() follows only when the manager call returned without throwing.
 */
#include "ui/settings/add_custom_model_sheet_model.h"

#include <QDir>
#include <filesystem>

#include "transcription/model_manager.h"

namespace mirel::ui::settings {

AddCustomModelSheetModel::AddCustomModelSheetModel(transcription::ModelManager& manager,
                                                   std::shared_ptr<FolderChooser> chooser, QWindow* host,
                                                   QObject* parent)
    : QObject(parent), manager_(manager), chooser_(std::move(chooser)), host_(host) {}

void AddCustomModelSheetModel::setModelSource(const QString& source) {
  if (source != kHuggingFace && source != kLocalFolder) return;
  set(modelSource_, source);
}

void AddCustomModelSheetModel::set(QString& field, const QString& value) {
  // Equal values end here, so a two-way QML binding that writes back what it just read does not
  // signal again.
  if (field == value) return;
  field = value;
  Q_EMIT fieldsChanged();
}

void AddCustomModelSheetModel::setError(const QString& message) {
  if (errorMessage_ == message) return;
  errorMessage_ = message;
  Q_EMIT errorMessageChanged();
}

QString AddCustomModelSheetModel::trimmed(const QString& text) {
  // The tab is a control character, not a Separator_Space, so it needs its own test; a no-break
  // space is in that category and comes off too.
  auto blank = [](QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; };
  qsizetype begin = 0, end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

bool AddCustomModelSheetModel::canAddModel() const {
  if (trimmed(displayName_).isEmpty()) return false;
  if (isLocalFolder()) return !trimmed(localPath_).isEmpty();
  return !trimmed(repoId_).isEmpty() && !trimmed(variant_).isEmpty();
}

bool AddCustomModelSheetModel::addCustomModel() {
  setError({});
  if (!canAddModel()) return false;
  const std::string name = trimmed(displayName_).toStdString();
  try {
    if (isLocalFolder()) {
      const QString path = trimmed(localPath_);
      // A relative path would be read against wherever the program started.
      if (!std::filesystem::path(path.toStdString()).is_absolute()) {
        setError(QStringLiteral("Enter the full path of the model folder."));
        return false;
      }
      manager_.addCustomModel(name, path.toStdString());
    } else {
      // Typed as nothing: "Unknown"; typed as blanks: an empty size.
      const QString size = sizeHint_.isEmpty() ? QStringLiteral("Unknown") : trimmed(sizeHint_);
      manager_.addCustomHubModel(name, trimmed(repoId_).toStdString(), trimmed(variant_).toStdString(),
                                 size.toStdString());
    }
  } catch (const std::exception& e) {
    setError(QString::fromUtf8(e.what()));
    return false;
  }
  Q_EMIT dismissed();
  return true;
}

void AddCustomModelSheetModel::browseModelFolder() {
  if (!chooser_) return;
  // The chooser may answer after the sheet is gone; the callback then finds a null pointer and
  // does nothing.
  QPointer<AddCustomModelSheetModel> self(this);
  chooser_->chooseFolder(
      QStringLiteral("Select a folder with an MLX Whisper model (it must contain config.json)"), host_,
      [self](std::optional<QString> folder) {
        if (!self || !folder || folder->isEmpty()) return;
        self->setLocalPath(*folder);
        // cleanPath resolves dot parts first, so "/models/x/.." suggests "models". A name of
        // blanks is not empty and is kept.
        if (self->displayName_.isEmpty()) self->setDisplayName(QDir(QDir::cleanPath(*folder)).dirName());
      });
}

}  // namespace mirel::ui::settings
