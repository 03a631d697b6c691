#pragma once
// Editing the transcript of the shown session: Edit copies the text into
// one whole-text field (fewer than two speakers) or one field per segment;
// Save writes only what changed, into the session the edit was opened for,
// reloads it and, when a change was written with AI on and 50 words or more,
// starts Generate All. The rows model lays a segment-mode transcript out as
// rows with a speaker label at each change of speaker.
//
// The edit belongs to one session: the popover's endEditing (another
// session shown, Back, the live panel taking over) drops it unsaved.
// Main thread only.
#include <QAbstractListModel>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "session/session.h"

namespace mirel::base {
class EventBus;
}
namespace mirel::session {
class SessionStore;
}

namespace mirel::ui::popover {

class TranscriptEditor;

// Two or more distinct speaker ids among the segments (segments without one
// do not count).
bool isSegmentMode(const session::Session& session);
// For each segment: whether its row starts with a speaker label.
std::vector<bool> speakerLabelRows(const std::vector<session::TranscriptSegment>& segments);
// Points above a label: none on the first row, 12 further down.
inline constexpr int kLabelTopGap = 12;

class TranscriptRowsModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The transcript editor fills its rows")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    segmentIdRole = Qt::UserRole + 1,
    textRole,
    speakerIdRole,
    labelRole,  // "[name]" on a row that starts a speaker's turn, else ""
    topGapRole,
    editedTextRole,  // writable
  };
  explicit TranscriptRowsModel(TranscriptEditor& editor, QObject* parent = nullptr);

  // Rows of the session in segment mode, none otherwise; unchanged rows
  // leave the view alone.
  void setSession(const std::optional<session::Session>& session);
  // The edited texts changed as a whole (Edit, Cancel, Save).
  void editedTextsReset();
  int count() const { return static_cast<int>(rows_.size()); }

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QHash<int, QByteArray> roleNames() const override;

 Q_SIGNALS:
  void countChanged();

 private:
  struct Row {
    base::Uuid id;
    QString text;
    std::optional<common::SpeakerId> speakerId;
    QString label;
    int topGap = 0;
    bool operator==(const Row&) const = default;
  };
  TranscriptEditor& editor_;
  std::vector<Row> rows_;
};

class TranscriptEditor : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The popover's view model owns the transcript editor")
  Q_PROPERTY(bool isEditing READ isEditing NOTIFY changed)
  Q_PROPERTY(bool isSaving READ isSaving NOTIFY changed)
  Q_PROPERTY(bool isSegmentMode READ shownIsSegmentMode NOTIFY shownChanged)
  Q_PROPERTY(QString editedFullText READ editedFullText WRITE setEditedFullText NOTIFY editedFullTextChanged)
  Q_PROPERTY(TranscriptRowsModel* rows READ rows CONSTANT)

 public:
  struct Context {
    session::SessionStore* store = nullptr;
    base::EventBus* bus = nullptr;
    // The session the detail or the live panel shows now.
    std::function<std::optional<session::Session>()> shownSession;
    // The popover's selection: read, and replaced by the saved copy.
    std::function<std::optional<base::Uuid>()> selectedId;
    std::function<void(const session::Session&)> replaceSelection;
    std::function<bool()> llmEnabled;
    std::function<bool()> isGeneratingAll;
    std::function<bool(const session::Session&)> startGenerateAll;
  };
  static constexpr std::int64_t kMinWordsForAi = 50;

  explicit TranscriptEditor(Context context, QObject* parent = nullptr);

  bool isEditing() const { return editing_; }
  bool isSaving() const { return saving_; }
  QString editedFullText() const { return QString::fromStdString(editedFullText_); }
  void setEditedFullText(const QString& text);
  const std::string& editedFullTextStd() const { return editedFullText_; }
  const std::map<base::Uuid, std::string>& editedSegmentTexts() const { return editedSegmentTexts_; }
  // The session the edit was opened for.
  const std::optional<base::Uuid>& sessionId() const { return sessionId_; }
  // The segment's edited text, else its stored one.
  std::string segmentText(const base::Uuid& id, const std::string& stored) const;
  void setSegmentText(const base::Uuid& id, std::string text);
  TranscriptRowsModel* rows() { return &rows_; }
  bool shownIsSegmentMode() const { return shownSegmentMode_; }

  // Edit on the shown session.
  Q_INVOKABLE void beginEditing();
  void beginEditing(const session::Session& session);
  Q_INVOKABLE void save();
  // Cancel, Back, endEditing: nothing written, both fields cleared.
  Q_INVOKABLE void cancel();
  // The edit flag alone, as a view test sets it.
  void setEditingFlag(bool editing);
  // The shown session changed or was written: rows follow.
  void refreshShown();
  // Replaces the Generate All start, as a test spies on it.
  void setStartGenerateAll(std::function<bool(const session::Session&)> start) {
    c_.startGenerateAll = std::move(start);
  }

 Q_SIGNALS:
  void changed();
  void shownChanged();
  void editedFullTextChanged();

 private:
  void finish();

  Context c_;
  TranscriptRowsModel rows_;
  bool editing_ = false;
  bool saving_ = false;
  bool shownSegmentMode_ = false;
  std::string editedFullText_;
  std::map<base::Uuid, std::string> editedSegmentTexts_;
  std::optional<base::Uuid> sessionId_;
};

}  // namespace mirel::ui::popover
