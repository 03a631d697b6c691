/*
 * Feeds the session list with display texts that are built only when a row is asked for.
 * setSessions() stores the sessions with one empty face slot each; data() goes through face(),
 * which fills the slot by faceOf() on first use and keeps it until the next setSessions().
 * sessions_ and faces_ must therefore stay the same length and be replaced together. The highlight
 * and the processing flag are read outside the cached face.
 */
#include "ui/popover/session_list_model.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <algorithm>
#include <chrono>
#include <set>

#include "text/unicode_text.h"

namespace mirel::ui::popover {

namespace {

using session::AudioSource;

// Returns the first kShownBadges items in the set's sorted order and writes the rest as a count
// into more. With a limit of 2, five tags would give two badges and "+3". At or below the limit,
// more is emptied.
QStringList firstOf(const std::set<std::string>& sorted, QString& more) {
  QStringList shown;
  for (const auto& item : sorted) {
    if (static_cast<std::size_t>(shown.size()) == SessionListModel::kShownBadges) break;
    shown.append(QString::fromStdString(item));
  }
  more = sorted.size() > SessionListModel::kShownBadges
             ? QStringLiteral("+%1").arg(sorted.size() - SessionListModel::kShownBadges)
             : QString();
  return shown;
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a source added
// without a case. The return after it covers values outside the enumerators.
QString SessionListModel::sourceSymbol(AudioSource source) {
  switch (source) {
    case AudioSource::microphone: return QStringLiteral("mic.fill");
    case AudioSource::systemAudio: return QStringLiteral("speaker.wave.2.fill");
    case AudioSource::systemAudioAndMicrophone: return QStringLiteral("mic.badge.plus");
    case AudioSource::manual: return QStringLiteral("square.and.pencil");
    case AudioSource::audioImport: return QStringLiteral("square.and.arrow.down");
  }
  return QStringLiteral("mic.fill");
}

QString SessionListModel::abbreviatedDateTime(session::Date date) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms);
  const QLocale locale;
  // In an English (US) locale "dddd, MMMM d, yyyy" becomes "MMM d, yyyy". Only a run of four d's
  // matches, so the day number, written d or dd, stays. Where the weekday stands last, trimmed()
  // below removes the space left before it.
  QString format = locale.dateFormat(QLocale::LongFormat);
  // Drop the weekday with what separates it, and shorten the month name.
  static const QRegularExpression weekday(QStringLiteral("d{4}[,.]?\\s*"));
  format.remove(weekday);
  format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
  return locale.toString(local.date(), format.trimmed()) + QStringLiteral(", ") +
         locale.toString(local.time(), QLocale::ShortFormat);
}

SessionListModel::RowFace SessionListModel::faceOf(const session::Session& s) {
  RowFace f;
  f.id = QString::fromStdString(s.id.toString());
  f.name = QString::fromStdString(text::shortened(s.name, kMaxListedNameCharacters));
  f.sourceSymbol = sourceSymbol(s.audioSource);
  f.hasAudio = s.audioFilePath.has_value();
  f.hasVideo = s.hasVideo();
  f.hasScreenshots = s.screenshotFolderPath.has_value();
  f.timeText = abbreviatedDateTime(s.createdAt);
  // With no words the text stays empty, so the row shows no "0 words".
  if (const auto words = s.wordCount(); words >= 1) f.wordsText = QStringLiteral("\u2022 %1 words").arg(words);
  f.tags = firstOf(s.tags, f.moreTags);
  // Collecting the names in a set merges speaker ids that share a name into one badge and sorts
  // them.
  std::set<std::string> names;
  for (const auto& [id, name] : s.speakerNames) names.insert(name);
  f.speakers = firstOf(names, f.moreSpeakers);
  // Recording wins over processing. A session in both states shows the recording mark and gets no
  // status text.
  if (s.isRecording) {
    f.indicator = QStringLiteral("recording");
  } else if (s.processingState == session::Session::ProcessingState::processing) {
    f.indicator = QStringLiteral("processing");
    f.statusText = s.processingStatus ? QString::fromStdString(*s.processingStatus) : QStringLiteral("Processing...");
  } else {
    f.indicator = QStringLiteral("chevron");
  }
  return f;
}

SessionListModel::SessionListModel(QObject* parent) : QAbstractListModel(parent) {}

// Needs a valid row, which data() checks first. The reference holds only until setSessions()
// replaces the faces.
const SessionListModel::RowFace& SessionListModel::face(int row) const {
  auto& slot = faces_[static_cast<std::size_t>(row)];
  if (!slot) slot = faceOf(sessions_[static_cast<std::size_t>(row)]);
  return *slot;
}

// The list is flat: a valid parent is a row, and rows have no children.
int SessionListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant SessionListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const session::Session& s = sessions_[static_cast<std::size_t>(index.row())];
  const RowFace& f = face(index.row());
  switch (role) {
    case IdRole: return f.id;
    case Qt::DisplayRole:
    case NameRole: return f.name;
    case SourceSymbolRole: return f.sourceSymbol;
    case HasAudioRole: return f.hasAudio;
    case HasVideoRole: return f.hasVideo;
    case HasScreenshotsRole: return f.hasScreenshots;
    case TimeTextRole: return f.timeText;
    case WordsTextRole: return f.wordsText;
    case TagsRole: return f.tags;
    case MoreTagsRole: return f.moreTags;
    case SpeakersRole: return f.speakers;
    case MoreSpeakersRole: return f.moreSpeakers;
    case IndicatorRole: return f.indicator;
    case StatusTextRole: return f.statusText;
    // Compared live, so moving the highlight needs no new face. With no highlighted row this is
    // false for every row.
    case HighlightedRole: return highlighted_ == index.row();
    // Comes from the session's state, not from the indicator, so it can be true while the
    // indicator says recording.
    case ProcessingRole: return s.processingState == session::Session::ProcessingState::processing;
    default: return {};
  }
}

QHash<int, QByteArray> SessionListModel::roleNames() const {
  return {{IdRole, "sessionId"},
          {NameRole, "name"},
          {SourceSymbolRole, "sourceSymbol"},
          {HasAudioRole, "hasAudio"},
          {HasVideoRole, "hasVideo"},
          {HasScreenshotsRole, "hasScreenshots"},
          {TimeTextRole, "timeText"},
          {WordsTextRole, "wordsText"},
          {TagsRole, "tags"},
          {MoreTagsRole, "moreTags"},
          {SpeakersRole, "speakers"},
          {MoreSpeakersRole, "moreSpeakers"},
          {IndicatorRole, "trailing"},
          {StatusTextRole, "statusText"},
          {HighlightedRole, "isHighlighted"},
          {ProcessingRole, "isProcessing"}};
}

// Returns true when the rows were reset, false when the same ids came in the same order and only
// their contents were refreshed. In that case the view can keep its rows and scroll position.
bool SessionListModel::setSessions(std::vector<session::Session> sessions) {
  // The four-iterator form also compares lengths, so an added or removed session, like a reordered
  // one, counts as different.
  const bool sameIds = std::equal(sessions.begin(), sessions.end(), sessions_.begin(), sessions_.end(),
                                  [](const auto& a, const auto& b) { return a.id == b.id; });
  // Empty slots in both cases: equal ids do not mean equal names, tags or states, so no old face
  // may survive.
  std::vector<std::optional<RowFace>> faces(sessions.size());
  if (sameIds) {
    sessions_ = std::move(sessions);
    faces_ = std::move(faces);
    // Naming no roles tells the view that all of them may have changed. An empty list has no index
    // to report.
    if (!sessions_.empty()) Q_EMIT dataChanged(index(0), index(count() - 1));
    return false;
  }
  const int before = count();
  beginResetModel();
  sessions_ = std::move(sessions);
  faces_ = std::move(faces);
  endResetModel();
  // A reset can keep the count, as when one session replaces another; then the signal is left out.
  if (before != count()) Q_EMIT countChanged();
  return true;
}

void SessionListModel::setHighlightedRow(std::optional<int> row) {
  if (row == highlighted_) return;
  const auto old = highlighted_;
  // Set before the signals, because a view may read the role again while handling them.
  highlighted_ = row;
  for (const auto& r : {old, row}) {
    // Both the row losing the highlight and the one gaining it are repainted, for this role alone.
    // The range check skips an old row that a shorter list no longer has.
    if (r && *r >= 0 && *r < count()) Q_EMIT dataChanged(index(*r), index(*r), {HighlightedRole});
  }
}

}  // namespace mirel::ui::popover
