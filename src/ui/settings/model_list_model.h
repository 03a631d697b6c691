#pragma once
// The transcription models as a list for the Models tab: one row per entry
// of ModelManager::models(), in its order, with whether it is the active
// model. Rows follow the catalogue (a change of the id list resets, a change
// of state updates the rows in place) and the stored selection. The two
// filtered views split built-in rows from custom ones by the id alone.
//
//   ModelListModel all(manager, bus, window.binding("selectedModel"));
//   ModelListFilter custom(&all, true);   // ids beginning "custom-"
#include <QAbstractListModel>
#include <QSortFilterProxyModel>
#include <QtQml/qqmlregistration.h>
#include <vector>

#include "base/event_bus.h"
#include "base/signal.h"
#include "transcription/model_manager.h"

namespace mirel::ui::settings {

class SettingBinding;

class ModelListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by ModelsTabModel")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    NameRole,
    DescriptionRole,
    SizeHintRole,
    EngineTypeRole,
    IsDownloadedRole,
    IsOnDiskRole,
    IsDownloadingRole,
    DownloadProgressRole,
    IsSelectedRole,
    // What the row shows: the cut percentage, and whether it has a trash button.
    ProgressTextRole,
    ShowsTrashRole,
  };

  ModelListModel(transcription::ModelManager& manager, base::EventBus& bus, SettingBinding* selectedModel,
                 QObject* parent = nullptr);
  ~ModelListModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(rows_.size()); }

  // The row's model as last seen, or null.
  const transcription::ModelManager::Model* find(const QString& id) const;
  // "42%" for 0.427: the whole percent cut toward zero.
  static QString progressText(double progress);
  // No trash for the models the catalogue never deletes.
  static bool showsTrash(transcription::TranscriptionEngineType type);

 Q_SIGNALS:
  void countChanged();

 private:
  void sync();

  transcription::ModelManager& manager_;
  SettingBinding* selectedModel_;
  std::vector<transcription::ModelManager::Model> rows_;
  QString selected_;
  base::ScopedConnection modelsChanged_;
  base::ScopedObserver downloadState_;
};

// Built-in rows (custom = false) or custom rows (custom = true): a custom
// model's id begins with "custom-", compared case-sensitively.
class ModelListFilter : public QSortFilterProxyModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by ModelsTabModel")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  ModelListFilter(ModelListModel* source, bool custom, QObject* parent = nullptr);
  int count() const { return rowCount(); }
  // The ids of the rows, in order.
  QStringList ids() const;

 Q_SIGNALS:
  void countChanged();

 protected:
  bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

 private:
  bool custom_;
};

}  // namespace mirel::ui::settings
