/*
 * Holds the drafts of a transcript edit apart from the stored session and writes them back on
 * save. A session with several speakers is edited segment by segment, with drafts keyed by segment
 * id; another is edited as one text. The rows model shows the segments and reads and writes their
 * drafts through the editor, so it keeps no edits itself. beginEditing fills the drafts and notes
 * the session, save or cancel ends the edit, and refreshShown brings the rows in line with the
 * shown session.
 */
#include "ui/popover/session/transcript_editor.h"

#include <set>

#include "base/event_bus.h"
#include "base/logging.h"
#include "common/constants.h"
#include "session/session_store.h"
#include "text/unicode_text.h"
#include "ui/popover/session/speaker_menu.h"

namespace mirel::ui::popover {

namespace {

const base::Logger& logger() {
  static const base::Logger log("MenuBarView");
  return log;
}

}  // namespace

// True once two different speakers are found. Segments without a speaker don't count, so one
// speaker mixed with unassigned segments is still edited as a single text.
bool isSegmentMode(const session::Session& session) {
  std::set<common::SpeakerId> speakers;
  for (const auto& s : session.segments) {
    if (s.speakerId) speakers.insert(*s.speakerId);
    if (speakers.size() >= 2) return true;
  }
  return false;
}

// A label is due where a run of one speaker starts. Speakers 1, 1, none, 1, 2 give true, false,
// false, true, true: a segment without a speaker breaks the run, so speaker 1 is labelled again.
std::vector<bool> speakerLabelRows(const std::vector<session::TranscriptSegment>& segments) {
  std::vector<bool> out(segments.size(), false);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!segments[i].speakerId) continue;
    out[i] = i == 0 || !segments[i - 1].speakerId || *segments[i - 1].speakerId != *segments[i].speakerId;
  }
  return out;
}

// ---------------------------------------------------------------- rows

TranscriptRowsModel::TranscriptRowsModel(TranscriptEditor& editor, QObject* parent)
    : QAbstractListModel(parent), editor_(editor) {}

// Builds the rows anew and compares them with the old ones, because a model reset makes views
// rebuild their items, which would disturb a field being edited. Outside segment mode the list is
// empty. Drafts live in the editor under segment ids, so a reset does not lose them.
void TranscriptRowsModel::setSession(const std::optional<session::Session>& session) {
  std::vector<Row> rows;
  if (session && isSegmentMode(*session)) {
    const auto labels = speakerLabelRows(session->segments);
    rows.reserve(session->segments.size());
    for (std::size_t i = 0; i < session->segments.size(); ++i) {
      const auto& s = session->segments[i];
      Row row{s.id, QString::fromStdString(s.text), s.speakerId, {}, 0};
      if (labels[i]) {
        // A true label implies that the segment has a speaker, which makes the dereference of
        // speakerId valid.
        row.label = QStringLiteral("[") + QString::fromStdString(speakerDisplayName(*session, *s.speakerId)) +
                    QStringLiteral("]");
        row.topGap = i == 0 ? 0 : kLabelTopGap;
      }
      rows.push_back(std::move(row));
    }
  }
  if (rows == rows_) return;
  const bool countChanges = rows.size() != rows_.size();
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
  if (countChanges) Q_EMIT countChanged();
}

void TranscriptRowsModel::editedTextsReset() {
  // With no rows the last index would be -1, so there is no range to signal.
  if (rows_.empty()) return;
  Q_EMIT dataChanged(index(0), index(count() - 1), {editedTextRole});
}

int TranscriptRowsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant TranscriptRowsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  const Row& row = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case segmentIdRole: return QString::fromStdString(row.id.toString());
    case textRole: return row.text;
    case speakerIdRole: return row.speakerId ? QVariant(static_cast<qlonglong>(*row.speakerId)) : QVariant();
    case labelRole: return row.label;
    case topGapRole: return row.topGap;
    case editedTextRole: {
      const auto& edits = editor_.editedSegmentTexts();
      if (auto it = edits.find(row.id); it != edits.end()) return QString::fromStdString(it->second);
      return row.text;
    }
    default: return {};
  }
}

// The new text goes to the editor's drafts and not into rows_, so textRole keeps giving the stored
// text while editedTextRole gives the draft.
bool TranscriptRowsModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || index.row() >= count() || role != editedTextRole) return false;
  editor_.setSegmentText(rows_[static_cast<std::size_t>(index.row())].id, value.toString().toStdString());
  Q_EMIT dataChanged(index, index, {editedTextRole});
  return true;
}

Qt::ItemFlags TranscriptRowsModel::flags(const QModelIndex& index) const {
  return QAbstractListModel::flags(index) | Qt::ItemIsEditable;
}

QHash<int, QByteArray> TranscriptRowsModel::roleNames() const {
  return {{segmentIdRole, "segmentId"}, {textRole, "text"},   {speakerIdRole, "speakerId"},
          {labelRole, "label"},         {topGapRole, "topGap"}, {editedTextRole, "editedText"}};
}

// ---------------------------------------------------------------- editor

TranscriptEditor::TranscriptEditor(Context context, QObject* parent)
    : QObject(parent), c_(std::move(context)), rows_(*this) {}

void TranscriptEditor::setEditedFullText(const QString& text) {
  std::string value = text.toStdString();
  if (value == editedFullText_) return;
  editedFullText_ = std::move(value);
  Q_EMIT editedFullTextChanged();
}

std::string TranscriptEditor::segmentText(const base::Uuid& id, const std::string& stored) const {
  if (auto it = editedSegmentTexts_.find(id); it != editedSegmentTexts_.end()) return it->second;
  return stored;
}

// Emits nothing itself; setData signals the row after calling it.
void TranscriptEditor::setSegmentText(const base::Uuid& id, std::string text) {
  editedSegmentTexts_[id] = std::move(text);
}

void TranscriptEditor::beginEditing() {
  if (!c_.shownSession) return;
  if (const auto shown = c_.shownSession()) beginEditing(*shown);
}

// Every segment gets a draft equal to its stored text, and the rows are signalled after the map is
// filled so that views read the new drafts. The session id is kept because save writes to this
// session even if another one is shown by then.
void TranscriptEditor::beginEditing(const session::Session& session) {
  if (isSegmentMode(session)) {
    editedSegmentTexts_.clear();
    for (const auto& s : session.segments) editedSegmentTexts_[s.id] = s.text;
    rows_.editedTextsReset();
  } else {
    editedFullText_ = session.fullTranscript();
    Q_EMIT editedFullTextChanged();
  }
  sessionId_ = session.id;
  editing_ = true;
  Q_EMIT changed();
}

void TranscriptEditor::save() {
  if (saving_ || !editing_ || !sessionId_) return;
  // Set before the signal, so a handler that calls save again returns at the check above.
  saving_ = true;
  Q_EMIT changed();
  const base::Uuid id = *sessionId_;
  // Compared with the session as stored now, not with a shown copy.
  const auto stored = c_.store->loadSession(id);
  if (!stored) {
    logger().info("Transcript edits of session %s not saved: the session is gone", id.toString());
    saving_ = false;
    editing_ = false;
    Q_EMIT changed();
    return;
  }
  bool wrote = false;
  if (isSegmentMode(*stored)) {
    std::map<base::Uuid, std::string> changes;
    // Going through the stored segments drops drafts whose segment no longer exists, and comparing
    // texts leaves untouched segments out of the write.
    for (const auto& s : stored->segments) {
      auto it = editedSegmentTexts_.find(s.id);
      if (it != editedSegmentTexts_.end() && it->second != s.text) changes.emplace(s.id, it->second);
    }
    if (!changes.empty()) {
      c_.store->updateSegmentTexts(id, changes);
      wrote = true;
    }
  } else {
    const std::string trimmed = text::trimmed(editedFullText_);
    if (trimmed != stored->fullTranscript()) {
      c_.store->updateTranscript(id, trimmed);
      wrote = true;
    }
  }
  // Loaded again after the write, so the popover, the bus listeners and the word count below work
  // from the stored result.
  const auto reloaded = c_.store->loadSession(id);
  if (!reloaded) {
    saving_ = false;
    editing_ = false;
    Q_EMIT changed();
    return;
  }
  // The user may have selected another session during the edit; that selection must not be
  // replaced by this one.
  if (c_.selectedId && c_.selectedId() == id && c_.replaceSelection) c_.replaceSelection(*reloaded);
  if (c_.bus) c_.bus->post(common::Constants::sessionDidUpdate, id);
  // Ends the edit before any generation starts; reloaded is a local copy, so clearing the editor's
  // state does not affect it.
  finish();
  // Only a written change asks for new AI metadata; its answers leave any
  // field the user edited meanwhile alone.
  if (wrote && c_.llmEnabled && c_.llmEnabled() && reloaded->wordCount() >= kMinWordsForAi &&
      !(c_.isGeneratingAll && c_.isGeneratingAll()) && c_.startGenerateAll) {
    c_.startGenerateAll(*reloaded);
  }
}

void TranscriptEditor::cancel() { finish(); }

// Notes what was set, clears everything, then signals, so handlers see the finished state and not
// a half-cleared one. When nothing was set, as on a second cancel, no signal goes out.
void TranscriptEditor::finish() {
  const bool hadFull = !editedFullText_.empty();
  const bool hadSegments = !editedSegmentTexts_.empty();
  const bool hadFlags = editing_ || saving_ || sessionId_;
  editing_ = false;
  saving_ = false;
  sessionId_.reset();
  editedFullText_.clear();
  editedSegmentTexts_.clear();
  if (hadFull) Q_EMIT editedFullTextChanged();
  if (hadSegments) rows_.editedTextsReset();
  if (hadFlags || hadFull || hadSegments) Q_EMIT changed();
}

// Changes the flag alone: no drafts are filled and no session is noted, and save needs the id that
// beginEditing sets.
void TranscriptEditor::setEditingFlag(bool editing) {
  if (editing == editing_) return;
  editing_ = editing;
  Q_EMIT changed();
}

void TranscriptEditor::refreshShown() {
  const auto shown = c_.shownSession ? c_.shownSession() : std::nullopt;
  // The rows are updated before shownChanged, so a view that switches to segment mode on that
  // signal finds them in place.
  rows_.setSession(shown);
  const bool mode = shown && isSegmentMode(*shown);
  if (mode != shownSegmentMode_) {
    shownSegmentMode_ = mode;
    Q_EMIT shownChanged();
  }
}

}  // namespace mirel::ui::popover
