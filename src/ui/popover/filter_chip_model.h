#pragma once
// One row of filter chips: the store's tags or speaker names, sorted, each
// with whether it is selected and whether the pointer is over it.
#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mirel::ui::popover {

class FilterChipModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The browser owns its chip rows")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { NameRole = Qt::UserRole + 1, SelectedRole, HoveredRole };

  explicit FilterChipModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(names_.size()); }
  const std::vector<std::string>& names() const { return names_; }
  // Same names: only the changed flags are announced.
  void set(const std::set<std::string>& names, const std::set<std::string>& selected,
           const std::optional<std::string>& hovered);

 Q_SIGNALS:
  void countChanged();

 private:
  std::vector<std::string> names_;
  std::vector<char> selected_, hovered_;
};

}  // namespace mirel::ui::popover
