#pragma once
// The sessions the browser lists, newest first, with what each row shows.
// Rows keep their identity by session id: a new list with the same ids in
// the same order only updates the rows' values, so delegates and the
// highlight stay put.
#include <QAbstractListModel>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <optional>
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
  // Tags and speaker names shown in a row; the rest count in "+N".
  static constexpr std::size_t kShownBadges = 3;
  enum Role {
    IdRole = Qt::UserRole + 1,
    NameRole,
    SourceSymbolRole,
    HasAudioRole,
    HasVideoRole,
    HasScreenshotsRole,
    TimeTextRole,
    WordsTextRole,
    TagsRole,
    MoreTagsRole,
    SpeakersRole,
    MoreSpeakersRole,
    IndicatorRole,
    StatusTextRole,
    HighlightedRole,
    ProcessingRole,
  };

  // What one row shows, worked out when the row is first read (the video
  // test reads the disk, the word count walks the transcript).
  struct RowFace {
    QString id, name, sourceSymbol;
    bool hasAudio = false, hasVideo = false, hasScreenshots = false;
    QString timeText;   // abbreviated date and short time in the current locale
    QString wordsText;  // "• N words", or empty for a session without words
    QStringList tags;   // the first three, sorted
    QString moreTags;   // "+N" or empty
    QStringList speakers;  // the first three distinct names, sorted
    QString moreSpeakers;
    QString indicator;  // "recording", "processing" or "chevron"
    QString statusText;  // shown with "processing"
  };
  static RowFace faceOf(const session::Session& session);
  // The locale's long date without the weekday and with short month names
  // ("Dec 16, 2026" in en_US), then its short time.
  static QString abbreviatedDateTime(session::Date date);
  static QString sourceSymbol(session::AudioSource source);

  explicit SessionListModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(sessions_.size()); }
  const std::vector<session::Session>& sessions() const { return sessions_; }
  const RowFace& face(int row) const;
  // True when the ids or their order changed.
  bool setSessions(std::vector<session::Session> sessions);
  void setHighlightedRow(std::optional<int> row);

 Q_SIGNALS:
  void countChanged();

 private:
  std::vector<session::Session> sessions_;
  mutable std::vector<std::optional<RowFace>> faces_;
  std::optional<int> highlighted_;
};

}  // namespace mirel::ui::popover
