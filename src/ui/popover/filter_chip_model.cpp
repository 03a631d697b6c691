/*
 * Serves names with a selected and a hovered flag as rows of a list model. The three vectors are
 * parallel: set either replaces them together inside a reset or edits flags in place, so one row
 * number is valid in all of them.
 */
#include "ui/popover/filter_chip_model.h"

namespace mirel::ui::popover {

FilterChipModel::FilterChipModel(QObject* parent) : QAbstractListModel(parent) {}

int FilterChipModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant FilterChipModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const auto row = static_cast<std::size_t>(index.row());
  switch (role) {
    case Qt::DisplayRole:
    case NameRole: return QString::fromStdString(names_[row]);
    case SelectedRole: return selected_[row] != 0;
    case HoveredRole: return hovered_[row] != 0;
    default: return {};
  }
}

QHash<int, QByteArray> FilterChipModel::roleNames() const {
  return {{NameRole, "name"}, {SelectedRole, "selected"}, {HoveredRole, "hovered"}};
}

void FilterChipModel::set(const std::set<std::string>& names, const std::set<std::string>& selected,
                          const std::optional<std::string>& hovered) {
  std::vector<std::string> sorted(names.begin(), names.end());
  std::vector<char> sel, hov;
  for (const auto& name : sorted) {
    sel.push_back(selected.contains(name));
    // An empty optional equals no name, so without a hovered chip every flag is 0.
    hov.push_back(hovered == name);
  }
  // Both sides come from a std::set and are sorted, so a difference means a name was added or
  // removed.
  if (sorted != names_) {
    const int before = count();
    beginResetModel();
    names_ = std::move(sorted);
    selected_ = std::move(sel);
    hovered_ = std::move(hov);
    endResetModel();
    // Swapping one name for another resets the rows but leaves the count, and its signal, alone.
    if (before != count()) Q_EMIT countChanged();
    return;
  }
  for (int row = 0; row < count(); ++row) {
    const auto r = static_cast<std::size_t>(row);
    if (selected_[r] == sel[r] && hovered_[r] == hov[r]) continue;
    selected_[r] = sel[r];
    hovered_[r] = hov[r];
    Q_EMIT dataChanged(index(row), index(row), {SelectedRole, HoveredRole});
  }
}

}  // namespace mirel::ui::popover
