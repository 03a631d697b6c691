#include "ui/popover/session_list_model.h"

#include <QDateTime>
#include <algorithm>
#include <chrono>

#include "session/unicode_text.h"

namespace mirel::ui::popover {

SessionListModel::SessionListModel(QObject* parent) : QAbstractListModel(parent) {}

int SessionListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant SessionListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const session::Session& s = sessions_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case IdRole:
      return QString::fromStdString(s.id.toString());
    case Qt::DisplayRole:
    case NameRole:
      return QString::fromStdString(session::text::shortened(s.name, kMaxListedNameCharacters));
    case TimeRole: {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.createdAt.time_since_epoch()).count();
      return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    }
    case ProcessingRole:
      return s.processingState == session::Session::ProcessingState::processing;
    default:
      return {};
  }
}

QHash<int, QByteArray> SessionListModel::roleNames() const {
  return {{IdRole, "sessionId"}, {NameRole, "name"}, {TimeRole, "time"}, {ProcessingRole, "isProcessing"}};
}

bool SessionListModel::setSessions(std::vector<session::Session> sessions) {
  const bool sameIds = std::equal(sessions.begin(), sessions.end(), sessions_.begin(), sessions_.end(),
                                  [](const auto& a, const auto& b) { return a.id == b.id; });
  if (sameIds) {
    sessions_ = std::move(sessions);
    if (!sessions_.empty()) Q_EMIT dataChanged(index(0), index(count() - 1));
    return false;
  }
  const int before = count();
  beginResetModel();
  sessions_ = std::move(sessions);
  endResetModel();
  if (before != count()) Q_EMIT countChanged();
  return true;
}

}  // namespace mirel::ui::popover
