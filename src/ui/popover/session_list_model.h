#pragma once
// The sessions the browser lists, newest first. Rows keep their identity by
// session id: a new list with the same ids in the same order only updates
// the rows' values, so delegates and the highlight stay put.
#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>
#include <vector>

#include "session/session.h"

namespace mirel::ui::popover {

class SessionListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The popover's view model owns the list")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  // Longer names are shown shortened, ending in an ellipsis.
  static constexpr std::size_t kMaxListedNameCharacters = 200;
  enum Role { IdRole = Qt::UserRole + 1, NameRole, TimeRole, ProcessingRole };

  explicit SessionListModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(sessions_.size()); }
  const std::vector<session::Session>& sessions() const { return sessions_; }
  // True when the ids or their order changed.
  bool setSessions(std::vector<session::Session> sessions);

 Q_SIGNALS:
  void countChanged();

 private:
  std::vector<session::Session> sessions_;
};

}  // namespace mirel::ui::popover
