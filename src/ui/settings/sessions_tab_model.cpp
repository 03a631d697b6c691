/*
 * Backs a settings tab that reports session counts and disk use and runs deletions the user has
 * confirmed. A change in the session store, or the tab coming into view, leads to
 * refreshStatistics, which lets one pool job run at a time and brings its result back through the
 * main queue to statisticsDone. Both deletions take two steps: a request builds the message from
 * sessionsToKeep, and the confirmation computes that set afresh, as other sessions may be busy by
 * then. The flags and cached figures have no lock, so the methods that change them belong on the
 * main thread.
 */
#include "ui/settings/sessions_tab_model.h"

#include <QLocale>
#include <filesystem>
#include <QPointer>
#include <QVariantMap>

#include "base/main_queue.h"
#include "base/task_pool.h"
#include "common/settings_keys.h"
#include "session/session_store.h"
#include "session/transcript_state.h"
#include "speakers/session_post_processor.h"
#include "ui/settings/settings_view_model.h"

namespace mirel::ui::settings {

namespace keys = common::keys;
using session::Session;

namespace {

// A row's position here is the picker index that retentionIndex returns, and retentionRows lists
// the rows in the same order. A stored 90 gives index 3; 45 matches no row and gives -1.
const struct {
  const char* label;
  int days;
} kRetentionRows[] = {{"Never", 0}, {"7 days", 7}, {"30 days", 30}, {"90 days", 90}, {"1 year", 365}};

QString keptSentence(std::size_t kept) {
  if (kept == 0) return {};
  return QStringLiteral(" %1 sessions being recorded or processed will be kept.").arg(kept);
}

}  // namespace

SessionsTabModel::SessionsTabModel(SettingsViewModel& window, QObject* parent)
    : QObject(parent), window_(window), retention_(window.binding(keys::sessionRetentionDays)) {
  connect(retention_, &SettingBinding::valueChanged, this, &SessionsTabModel::retentionChanged);
  connect(&window_, &SettingsViewModel::selectedTabChanged, this, [this] {
    if (tabShown()) refreshStatistics();
  });
  if (auto* store = window_.sessionStore()) {
    connections_.push_back(store->sessionsChanged.connect([this] { storeChanged(); }));
  }
}

SessionsTabModel::~SessionsTabModel() = default;

// The literal must equal the tag of the Sessions row in SettingsViewModel::allTabs, or the
// statistics would not refresh.
bool SessionsTabModel::tabShown() const { return window_.selectedTab() == QLatin1String("sessions"); }

int SessionsTabModel::totalSessions() const {
  auto* store = window_.sessionStore();
  return store ? static_cast<int>(store->sessions().size()) : 0;
}

QString SessionsTabModel::storageUsedText() const {
  return QLocale().formattedDataSize(bytes_, 2, QLocale::DataSizeSIFormat);
}

void SessionsTabModel::storeChanged() {
  Q_EMIT sessionsChanged();
  // The hidden tab catches up when it is shown. The store signals before
  // an operation is done with the disk (a deletion lists first, removes
  // files after): the snapshot waits until the operation has returned, and
  // a burst of changes makes one job.
  if (!tabShown() || refreshPosted_) return;
  refreshPosted_ = true;
  QPointer<SessionsTabModel> self(this);
  window_.queue().post([self] {
    if (!self) return;
    // Cleared before the refresh, so a store change from here on can post again. Until then
    // further changes return early: five in one burst post once.
    self->refreshPosted_ = false;
    self->refreshStatistics();
  });
}

// Requests during a run collapse into one: three calls while a job works only set again_, and
// statisticsDone then starts a single further job.
void SessionsTabModel::refreshStatistics() {
  if (running_) {
    again_ = true;
    return;
  }
  startStatistics();
}

void SessionsTabModel::startStatistics() {
  auto* store = window_.sessionStore();
  if (!store) return;
  running_ = true;
  // The snapshot taken below covers the requests made up to now, so they need no further run.
  again_ = false;
  QPointer<SessionsTabModel> self(this);
  // The capture calls storageSnapshot on the calling thread, before the job is submitted; the pool
  // then walks that snapshot and not the live list.
  window_.pool()
      .submit([store, snapshot = store->storageSnapshot()] {
        Statistics result;
        for (const auto& media : snapshot.sessions) {
          // Session::hasVideo over the two paths it reads.
          Session probe;
          probe.videoFolderPath = media.videoFolderPath;
          probe.videoFilePath = media.videoFilePath;
          result.withVideo += probe.hasVideo();
        }
        result.bytes = store->storageSize(snapshot);
        return result;
      })
      .then(window_.queue(), [self](base::TaskResult<Statistics> r) {
        if (!self) return;
        // Stays at zeros when the job threw. statisticsDone must run even then: it resets
        // running_, without which later refreshes would only set again_ and no job would start.
        Statistics result;
        try {
          result = r.get();
        } catch (const std::exception& e) {
          self->log_.error("Failed to compute session statistics: %s", std::string(e.what()));
        }
        self->statisticsDone(result);
      });
}

// running_ falls before the signal, so a slot that calls refreshStatistics starts the next job
// itself; startStatistics then clears again_, and the last line does not start a second one.
void SessionsTabModel::statisticsDone(Statistics result) {
  running_ = false;
  withVideo_ = result.withVideo;
  bytes_ = result.bytes;
  ++runs_;
  Q_EMIT statisticsChanged();
  if (again_) startStatistics();
}

QVariantList SessionsTabModel::retentionRows() const {
  QVariantList rows;
  for (const auto& row : kRetentionRows) {
    rows.push_back(QVariantMap{{"label", QString::fromUtf8(row.label)}, {"value", row.days}});
  }
  return rows;
}

int SessionsTabModel::retentionIndex() const {
  const auto days = retention_->integerValue();
  for (std::size_t i = 0; i < std::size(kRetentionRows); ++i) {
    if (kRetentionRows[i].days == days) return static_cast<int>(i);
  }
  return -1;
}

bool SessionsTabModel::showsCleanUpNow() const { return retention_->integerValue() >= 1; }

void SessionsTabModel::setShowCleanUpConfirmation(bool show) {
  if (showCleanUp_ == show) return;
  showCleanUp_ = show;
  if (!show) cleanUpCandidates_.clear();
  Q_EMIT alertsChanged();
}

std::set<base::Uuid> SessionsTabModel::sessionsToKeep(bool log) const {
  std::set<base::Uuid> keep;
  auto* store = window_.sessionStore();
  if (!store) return keep;
  const auto& deps = window_.dependencies();
  auto add = [&](const base::Uuid& id, const char* why) {
    // insert tells whether the id is new, so a session that is busy for several reasons is logged
    // once, with the first reason found.
    if (keep.insert(id).second && log) log_.info("Keeping session %s: %s", id.toString(), std::string(why));
  };
  // The state keeps a stopped recording's id until the next one starts:
  // only a listening one is live.
  if (deps.transcriptState && deps.transcriptState->isListening.get()) {
    if (const auto& live = deps.transcriptState->sessionId.get()) add(*live, "being recorded");
  }
  if (deps.retranscribingSession) {
    if (auto id = deps.retranscribingSession()) add(*id, "being re-transcribed");
  }
  for (const auto& session : store->sessions()) {
    if (session.isRecording) add(session.id, "being recorded");
    if (session.processingState == Session::ProcessingState::processing) add(session.id, "being processed");
    if (deps.postProcessor && deps.postProcessor->isProcessing(session.id)) add(session.id, "being processed");
  }
  return keep;
}

// Works out which old sessions would go and opens the alert; nothing is deleted here. With 30 days
// and three older sessions, one of them busy, the message says 2 will be deleted and 1 kept. The
// age is stored as well, so a later change of the setting does not alter what confirmCleanUp
// applies.
void SessionsTabModel::cleanUpNowAction() {
  auto* store = window_.sessionStore();
  const auto days = retention_->integerValue();
  if (!store || days < 1) return;
  const auto older = store->sessionsOlderThan(days);
  if (older.empty()) {
    setStorageNotice(QStringLiteral("No session is older than %1 days, so there is nothing to clean up. Choose a "
                                    "shorter age above to clean up newer sessions.")
                         .arg(days));
    return;
  }
  setStorageNotice({});
  const auto busy = sessionsToKeep(false);
  std::size_t kept = 0;
  cleanUpCandidates_.clear();
  for (const auto& id : older) {
    if (busy.contains(id)) {
      ++kept;
    } else {
      cleanUpCandidates_.insert(id);
    }
  }
  cleanUpDays_ = days;
  cleanUpMessage_ = QStringLiteral("This will permanently delete %1 sessions older than %2 days. This action cannot be "
                                   "undone.")
                        .arg(cleanUpCandidates_.size())
                        .arg(days) +
                    keptSentence(kept);
  showCleanUp_ = true;
  Q_EMIT alertsChanged();
}

void SessionsTabModel::confirmCleanUp() {
  auto* store = window_.sessionStore();
  if (store && showCleanUp_) {
    // Only what the alert counted: busy sessions now, and any that has
    // crossed the age since, stay.
    std::set<base::Uuid> keep = sessionsToKeep(true);
    // Old sessions that were not counted go into keep. If A and B were counted and C was busy, C
    // stays even if it has finished since, and so does D, which turned old while the alert was
    // open.
    for (const auto& id : store->sessionsOlderThan(cleanUpDays_)) {
      if (!cleanUpCandidates_.contains(id)) keep.insert(id);
    }
    store->deleteSessionsOlderThan(cleanUpDays_, keep);
  }
  // Comes last because closing the alert empties cleanUpCandidates_, which the loop above reads.
  setShowCleanUpConfirmation(false);
}

void SessionsTabModel::requestDeleteAll() {
  auto* store = window_.sessionStore();
  const auto busy = sessionsToKeep(false);
  std::size_t going = 0, kept = 0;
  if (store) {
    // Only listed sessions are counted: a live or re-transcribed id that the store does not list
    // adds nothing to either figure.
    for (const auto& session : store->sessions()) ++(busy.contains(session.id) ? kept : going);
  }
  deleteAllMessage_ =
      QStringLiteral("This will permanently delete all %1 sessions. This action cannot be undone.").arg(going) +
      keptSentence(kept);
  // The new message is announced before the window property opens the alert, so the alert appears
  // with its own counts.
  Q_EMIT alertsChanged();
  window_.setProperty("showDeleteConfirmation", true);
}

void SessionsTabModel::deleteAllSessions() {
  if (auto* store = window_.sessionStore()) {
    const auto keep = sessionsToKeep(true);
    // The store's list shrinks with each deletion: work on a copy of the ids.
    std::vector<base::Uuid> ids;
    for (const auto& session : store->sessions()) ids.push_back(session.id);
    for (const auto& id : ids) {
      if (!keep.contains(id)) store->deleteSession(id);
    }
  }
  window_.setProperty("showDeleteConfirmation", false);
}

void SessionsTabModel::setStorageNotice(const QString& notice) {
  if (notice == storageNotice_) return;
  storageNotice_ = notice;
  Q_EMIT alertsChanged();
}

void SessionsTabModel::openStorageFolder() {
  const auto folder = window_.applicationDataFolder();
  if (!folder) {
    setStorageNotice(QStringLiteral("There is no storage folder: neither XDG_DATA_HOME nor HOME names a usable "
                                    "folder. Set one and start Mirel again."));
    return;
  }
  const QString path = QString::fromStdString(folder->string());
  std::error_code error;
  // This overload reports through error and does not throw, so a folder that cannot be examined
  // gets the same notice as a missing one.
  if (!std::filesystem::is_directory(*folder, error)) {
    setStorageNotice(QStringLiteral("The storage folder %1 does not exist yet. It is made when the first session "
                                    "is saved.")
                         .arg(path));
    return;
  }
  if (!window_.openFolder(*folder)) {
    log_.error("Could not open the storage folder %s", folder->string());
    setStorageNotice(QStringLiteral("No application could open the storage folder %1. Set up a file manager as "
                                    "the desktop's default for folders (for example with xdg-mime default "
                                    "<file-manager>.desktop inode/directory), or open the folder yourself.")
                         .arg(path));
    return;
  }
  setStorageNotice({});
}

}  // namespace mirel::ui::settings
