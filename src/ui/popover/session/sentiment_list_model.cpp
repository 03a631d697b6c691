/*
 * Turns a session's sentiments into list rows for QML. setSentiments keeps the raw key and label
 * pairs, and data works out the text, symbol and colour from them at each request. As no colour is
 * stored, a change of scheme needs only a dataChanged signal for the colour role, not new rows.
 */
#include "ui/popover/session/sentiment_list_model.h"

#include "ui/shared/theme.h"

namespace mirel::ui::popover {

SentimentListModel::SentimentListModel(QObject* parent) : QAbstractListModel(parent) {
  // The colours are the scheme's: a change of scheme redraws the capsules.
  connect(&shared::Appearance::shared(), &shared::Appearance::darkChanged, this, [this] {
    // An empty list has no first or last index to announce.
    if (!rows_.empty()) Q_EMIT dataChanged(index(0), index(count() - 1), {colorRole});
  });
}

void SentimentListModel::setSentiments(const std::map<std::string, std::string>& sentiments) {
  auto rows = sortedSentiments(sentiments);
  if (rows == rows_) return;
  // Compared before rows is moved from. A label that changes under the same keys resets the rows
  // but leaves the count signal silent.
  const bool countChanges = rows.size() != rows_.size();
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
  if (countChanges) Q_EMIT countChanged();
}

QColor SentimentListModel::colorOf(SentimentColor color) {
  const auto& theme = shared::ThemePalette::of(shared::Appearance::shared().dark());
  switch (color) {
    case SentimentColor::green: return theme.green;
    case SentimentColor::red: return theme.red;
    case SentimentColor::orange: return theme.orange;
    // Gray and secondary are drawn in the same theme colour; only the name given for colorNameRole
    // tells them apart.
    case SentimentColor::gray:
    case SentimentColor::secondary: break;
  }
  return theme.secondaryText;
}

// A valid parent asks for the children of a row, and a flat list has none.
int SentimentListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant SentimentListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const auto& [key, label] = rows_[static_cast<std::size_t>(index.row())];
  const SentimentFace face = sentimentFace(label);
  switch (role) {
    case keyRole: return QString::fromStdString(sentimentKeyLabel(key));
    case labelRole: return QString::fromStdString(capitalizedWords(label));
    case symbolRole: return QString::fromUtf8(face.symbol.data(), static_cast<qsizetype>(face.symbol.size()));
    case colorRole: return colorOf(face.color);
    case colorNameRole: {
      const auto name = sentimentColorName(face.color);
      return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    }
    default: return {};
  }
}

QHash<int, QByteArray> SentimentListModel::roleNames() const {
  return {{keyRole, "key"}, {labelRole, "label"}, {symbolRole, "symbol"}, {colorRole, "tint"},
          {colorNameRole, "colorName"}};
}

}  // namespace mirel::ui::popover
