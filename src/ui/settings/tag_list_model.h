#pragma once
// The Tags tab: every tag of any session with the number of sessions that
// carry it, most used first, and removal of one tag from all sessions after
// a confirmation. The rows follow the store's list; tag texts are model
// output and are shown as plain text only.
#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/signal.h"

namespace mirel::ui::settings {

class SettingsViewModel;

class TagListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("part of SettingsViewModel")
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  // "Tags (2)"
  Q_PROPERTY(QString title READ title NOTIFY countChanged)
  Q_PROPERTY(QString tagToDelete READ tagToDelete NOTIFY tagToDeleteChanged)
  Q_PROPERTY(bool hasTagToDelete READ hasTagToDelete NOTIFY tagToDeleteChanged)
  // Empty while no tag is held: the alert then has no message.
  Q_PROPERTY(QString deleteTagMessage READ deleteTagMessage NOTIFY tagToDeleteChanged)

 public:
  enum Role { TagRole = Qt::UserRole + 1, CountRole };

  TagListModel(SettingsViewModel& window, QObject* parent = nullptr);
  ~TagListModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(rows_.size()); }
  QString title() const;
  QString tagToDelete() const { return tagToDelete_.value_or(QString()); }
  bool hasTagToDelete() const { return tagToDelete_.has_value(); }
  QString deleteTagMessage() const;
  // "1 session", "3 sessions"
  Q_INVOKABLE QString countLabel(int count) const;

  // A row's trash button: holds the tag and raises the window's alert.
  Q_INVOKABLE void requestDeleteTag(const QString& tag);
  // "Cancel": the tag is let go.
  Q_INVOKABLE void cancelDeleteTag();
  // "Delete from All Sessions": the held tag leaves every session carrying
  // it, each of which is reported as a user edit of its tags; then the tag
  // is let go. Nothing is removed without one.
  Q_INVOKABLE void deleteTagAction();

 Q_SIGNALS:
  void countChanged();
  void tagToDeleteChanged();

 private:
  void reload();
  void setTagToDelete(std::optional<QString> tag);

  SettingsViewModel& window_;
  std::vector<std::pair<std::string, std::int64_t>> rows_;
  std::optional<QString> tagToDelete_;
  bool reloadPosted_ = false;
  std::vector<base::ScopedConnection> connections_;
};

}  // namespace mirel::ui::settings
