#pragma once
// The speaker sentiment capsules of one session: one row per entry of its
// speakerSentiments, in key order, with the text and colour they show.
#include <QAbstractListModel>
#include <QColor>
#include <QtQml/qqmlregistration.h>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ui/popover/session/session_format.h"

namespace mirel::ui::popover {

class SentimentListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Session views fill their sentiment lists")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { keyRole = Qt::UserRole + 1, labelRole, symbolRole, colorRole, colorNameRole };
  explicit SentimentListModel(QObject* parent = nullptr);

  // Resets the rows only when the entries differ.
  void setSentiments(const std::map<std::string, std::string>& sentiments);
  int count() const { return static_cast<int>(rows_.size()); }
  static QColor colorOf(SentimentColor color);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 Q_SIGNALS:
  void countChanged();

 private:
  std::vector<std::pair<std::string, std::string>> rows_;
};

}  // namespace mirel::ui::popover
