#include "ui/popover/session/sentiment_list_model.h"

namespace mirel::ui::popover {

SentimentListModel::SentimentListModel(QObject* parent) : QAbstractListModel(parent) {}

void SentimentListModel::setSentiments(const std::map<std::string, std::string>& sentiments) {
  auto rows = sortedSentiments(sentiments);
  if (rows == rows_) return;
  const bool countChanges = rows.size() != rows_.size();
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
  if (countChanges) Q_EMIT countChanged();
}

QColor SentimentListModel::colorOf(SentimentColor color) {
  switch (color) {
    case SentimentColor::green: return {0x30, 0xd1, 0x58};
    case SentimentColor::red: return {0xff, 0x45, 0x3a};
    case SentimentColor::orange: return {0xff, 0x9f, 0x0a};
    case SentimentColor::gray: return {0x98, 0x98, 0x9d};
    case SentimentColor::secondary: break;
  }
  return {0x8e, 0x8e, 0x93};
}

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
