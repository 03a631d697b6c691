/*
 * Presents the model catalogue to item views and keeps a private copy of it, so that changes can
 * be found by comparison. Catalogue changes, download state events and changes of the stored
 * selection all lead to sync(), which compares the copy with the manager's list and announces the
 * difference. data() answers from the copy alone, so views see only states that have been
 * announced. The filters sit on top of this model and split its rows by id.
 */
#include "ui/settings/model_list_model.h"

#include "common/constants.h"
#include "transcription/custom_model_definition.h"
#include "ui/settings/setting_binding.h"

namespace mirel::ui::settings {

using transcription::TranscriptionEngineType;

ModelListModel::ModelListModel(transcription::ModelManager& manager, base::EventBus& bus,
                               SettingBinding* selectedModel, QObject* parent)
    : QAbstractListModel(parent), manager_(manager), selectedModel_(selectedModel) {
  rows_ = manager_.models();
  if (selectedModel_) {
    // The rows and the selection are filled before any signal is connected, so the first sync()
    // has a state to compare with.
    selected_ = selectedModel_->value().toString();
    connect(selectedModel_, &SettingBinding::valueChanged, this, &ModelListModel::sync);
  }
  modelsChanged_ = manager_.modelsChanged.connect([this] { sync(); });
  // Progress also arrives as download states; the catalogue has changed by then.
  downloadState_ = base::ScopedObserver(bus, common::Constants::modelDownloadStateDidChange,
                                        [this](const base::Event&) { sync(); });
}

ModelListModel::~ModelListModel() = default;

// A flat list: a valid parent is a row, and rows have no children.
int ModelListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QString ModelListModel::progressText(double progress) {
  // Because the fraction is cut, 0.999 still shows 99%, and 100% appears only once the progress
  // reaches 1.
  return QString::number(static_cast<int>(progress * 100)) + QLatin1Char('%');
}

bool ModelListModel::showsTrash(TranscriptionEngineType type) {
  return type != TranscriptionEngineType::none && type != TranscriptionEngineType::voxtral;
}

QVariant ModelListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const auto& m = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case IdRole:
      return QString::fromStdString(m.id);
    case Qt::DisplayRole:
    case NameRole:
      return QString::fromStdString(m.name);
    case DescriptionRole:
      return QString::fromStdString(m.description);
    case SizeHintRole:
      return QString::fromStdString(m.sizeHint);
    case EngineTypeRole:
      // The length is passed along with the pointer, so the text needs no terminating zero.
      return QString::fromUtf8(transcription::rawValue(m.engineType).data(),
                               static_cast<qsizetype>(transcription::rawValue(m.engineType).size()));
    case IsDownloadedRole:
      return m.isDownloaded;
    case IsOnDiskRole:
      return m.isOnDisk;
    case IsDownloadingRole:
      return m.isDownloading;
    case DownloadProgressRole:
      return m.downloadProgress;
    case IsSelectedRole:
      // Compared with the copy in selected_, not with the binding, so the answer changes only when
      // sync() announces it.
      return QString::fromStdString(m.id) == selected_;
    case ProgressTextRole:
      return progressText(m.downloadProgress);
    case ShowsTrashRole:
      return showsTrash(m.engineType);
    default:
      return {};
  }
}

QHash<int, QByteArray> ModelListModel::roleNames() const {
  return {{IdRole, "id"},
          {NameRole, "name"},
          {DescriptionRole, "description"},
          {SizeHintRole, "sizeHint"},
          {EngineTypeRole, "engineType"},
          {IsDownloadedRole, "isDownloaded"},
          {IsOnDiskRole, "isOnDisk"},
          {IsDownloadingRole, "isDownloading"},
          {DownloadProgressRole, "downloadProgress"},
          {IsSelectedRole, "isSelected"},
          {ProgressTextRole, "progressText"},
          {ShowsTrashRole, "showsTrash"}};
}

// The pointer leads into rows_, and the next sync() may overwrite or replace what it points to.
// Copy what you need before any call that can change the catalogue.
const transcription::ModelManager::Model* ModelListModel::find(const QString& id) const {
  const std::string key = id.toStdString();
  for (const auto& m : rows_) {
    if (m.id == key) return &m;
  }
  return nullptr;
}

void ModelListModel::sync() {
  const auto& latest = manager_.models();
  const QString selected = selectedModel_ ? selectedModel_->value().toString() : QString();
  // Ids are compared position by position, so a mere change of order also counts as a different
  // list and takes the reset path.
  bool sameIds = latest.size() == rows_.size();
  for (std::size_t i = 0; sameIds && i < latest.size(); ++i) sameIds = latest[i].id == rows_[i].id;
  if (!sameIds) {
    // Rows and selection must both change between begin and end of the reset, since views read
    // everything again as soon as it ends.
    beginResetModel();
    rows_ = latest;
    selected_ = selected;
    endResetModel();
    Q_EMIT countChanged();
    return;
  }
  const QString before = selected_;
  selected_ = selected;
  for (std::size_t i = 0; i < latest.size(); ++i) {
    // True for the row that lost the selection and the row that gained it. Going from a to b, row
    // a compares true with false and row b false with true, so both are announced; row c compares
    // false with false and is skipped unless its model changed.
    const bool selectionMoved = (QString::fromStdString(latest[i].id) == before) !=
                                (QString::fromStdString(latest[i].id) == selected);
    if (latest[i] == rows_[i] && !selectionMoved) continue;
    rows_[i] = latest[i];
    const QModelIndex at = index(static_cast<int>(i));
    // No roles are named, which tells views that any role of the row may have changed.
    Q_EMIT dataChanged(at, at);
  }
}

ModelListFilter::ModelListFilter(ModelListModel* source, bool custom, QObject* parent)
    : QSortFilterProxyModel(parent), custom_(custom) {
  setSourceModel(source);
  // The proxy has no count signal of its own, so each event that can change the number of accepted
  // rows is passed on. In-place updates of the source keep the ids, and so the split, as they are.
  connect(this, &QAbstractItemModel::modelReset, this, &ModelListFilter::countChanged);
  connect(this, &QAbstractItemModel::rowsInserted, this, &ModelListFilter::countChanged);
  connect(this, &QAbstractItemModel::rowsRemoved, this, &ModelListFilter::countChanged);
}

QStringList ModelListFilter::ids() const {
  QStringList out;
  for (int row = 0; row < rowCount(); ++row) out << data(index(row, 0), ModelListModel::IdRole).toString();
  return out;
}

bool ModelListFilter::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
  const QString id = sourceModel()->data(sourceModel()->index(sourceRow, 0, sourceParent), ModelListModel::IdRole)
                         .toString();
  // Equality serves both views: the custom one keeps rows where the test is true, the built-in one
  // those where it is false.
  return transcription::isCustomModelId(id.toStdString()) == custom_;
}

}  // namespace mirel::ui::settings
