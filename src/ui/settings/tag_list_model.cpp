/*
 * Keeps one row per tag with its session count, read from the window's session store, and removes
 * a tag from the sessions once confirmed. The store's change signal posts a reload to the main
 * queue, and the reload replaces the rows in one model reset. Deletion takes two steps:
 * requestDeleteTag holds the tag and raises the window's flag, then deleteTagAction or
 * cancelDeleteTag clears both. Without a store the list stays empty and a deletion only lets the
 * held tag go.
 */
#include "ui/settings/tag_list_model.h"

#include <QPointer>

#include "base/main_queue.h"
#include "session/session_store.h"
#include "ui/settings/settings_view_model.h"

namespace mirel::ui::settings {

TagListModel::TagListModel(SettingsViewModel& window, QObject* parent) : QAbstractListModel(parent), window_(window) {
  if (auto* store = window_.sessionStore()) {
    // A removal over many sessions signals twice for each: one reload
    // after the burst.
    connections_.push_back(store->sessionsChanged.connect([this] {
      if (reloadPosted_) return;
      reloadPosted_ = true;
      // The model may be destroyed before the queue runs the closure, so it holds a guarded
      // pointer and not a bare this.
      QPointer<TagListModel> self(this);
      window_.queue().post([self] {
        // A direct reload(), as in deleteTagAction, clears the flag, so the reload already posted
        // finds nothing left to do.
        if (self && self->reloadPosted_) self->reload();
      });
    }));
  }
  reload();
}

TagListModel::~TagListModel() = default;

void TagListModel::reload() {
  reloadPosted_ = false;
  auto* store = window_.sessionStore();
  const int before = count();
  beginResetModel();
  rows_ = store ? store->tagCounts() : decltype(rows_){};
  endResetModel();
  // title is built from the count and shares this signal.
  if (count() != before) Q_EMIT countChanged();
}

int TagListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant TagListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const auto& [tag, n] = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case TagRole:
      return QString::fromStdString(tag);
    case CountRole:
      return static_cast<qlonglong>(n);
    default:
      return {};
  }
}

QHash<int, QByteArray> TagListModel::roleNames() const { return {{TagRole, "tag"}, {CountRole, "count"}}; }

QString TagListModel::title() const { return QStringLiteral("Tags (%1)").arg(count()); }

QString TagListModel::countLabel(int n) const {
  return QStringLiteral("%1 %2").arg(n).arg(n == 1 ? QStringLiteral("session") : QStringLiteral("sessions"));
}

QString TagListModel::deleteTagMessage() const {
  if (!tagToDelete_) return {};
  return QStringLiteral("This will remove the tag \"") + *tagToDelete_ +
         QStringLiteral("\" from all sessions. This cannot be undone.");
}

void TagListModel::setTagToDelete(std::optional<QString> tag) {
  if (tag == tagToDelete_) return;
  tagToDelete_ = std::move(tag);
  Q_EMIT tagToDeleteChanged();
}

void TagListModel::requestDeleteTag(const QString& tag) {
  setTagToDelete(tag);
  // The flag has no setter in the window; writing it as a property also emits its sheetsChanged.
  window_.setProperty("showDeleteTagConfirmation", true);
}

void TagListModel::cancelDeleteTag() {
  setTagToDelete(std::nullopt);
  window_.setProperty("showDeleteTagConfirmation", false);
}

void TagListModel::deleteTagAction() {
  auto* store = window_.sessionStore();
  if (tagToDelete_ && store) {
    const std::string tag = tagToDelete_->toStdString();
    // Gathered before the removal, since afterwards no session shows that it carried the tag.
    std::vector<base::Uuid> carriers;
    for (const auto& session : store->sessions()) {
      if (session.tags.contains(tag)) carriers.push_back(session.id);
    }
    store->removeTagFromAllSessions(tag);
    // Refreshes the rows at once, before the callbacks below run, and makes the reload posted by
    // the removal redundant.
    reload();
    // A tags result still out for one of them must not bring the tag back.
    if (const auto& edited = window_.dependencies().tagsEdited) {
      for (const auto& id : carriers) edited(id);
    }
  }
  setTagToDelete(std::nullopt);
  window_.setProperty("showDeleteTagConfirmation", false);
}

}  // namespace mirel::ui::settings
