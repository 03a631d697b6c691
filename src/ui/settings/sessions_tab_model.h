#pragma once
// The Sessions tab: how many sessions, how many with a screen recording and
// how much disk they use; clean-up of sessions older than the chosen age and
// deletion of every session, each after a confirmation; the data folder in
// the file browser. Nothing deletes by age on its own.
//
// The two file-system figures come from a statistics job on the task pool
// over a snapshot of the sessions' paths taken on the main thread; it runs
// when the tab is shown and when the store's list changes while it is, and
// the rows show its last result. Reading the rows touches no file.
//
// Deletions skip every session being recorded or processed (the live one,
// any in `processing`, the one being re-transcribed, any the post-processor
// is finishing); the alerts count only what will go and say how many stay.
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <cstdint>
#include <set>
#include <vector>

#include "base/logging.h"
#include "base/signal.h"
#include "base/uuid.h"
#include "ui/settings/setting_binding.h"

namespace mirel::ui::settings {

class SettingsViewModel;

class SessionsTabModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("part of SettingsViewModel")
  Q_PROPERTY(int totalSessions READ totalSessions NOTIFY sessionsChanged)
  Q_PROPERTY(int sessionsWithVideoCount READ sessionsWithVideoCount NOTIFY statisticsChanged)
  Q_PROPERTY(QString storageUsedText READ storageUsedText NOTIFY statisticsChanged)
  // Finished statistics jobs, for views and tests that wait for fresh rows.
  Q_PROPERTY(int statisticsRuns READ statisticsRuns NOTIFY statisticsChanged)
  Q_PROPERTY(mirel::ui::settings::SettingBinding* sessionRetentionDays MEMBER retention_ CONSTANT)
  Q_PROPERTY(QVariantList retentionRows READ retentionRows CONSTANT)
  // The picker row of the stored age; -1 for a value none offers.
  Q_PROPERTY(int retentionIndex READ retentionIndex NOTIFY retentionChanged)
  Q_PROPERTY(bool showsCleanUpNow READ showsCleanUpNow NOTIFY retentionChanged)
  Q_PROPERTY(bool showCleanUpConfirmation READ showCleanUpConfirmation WRITE setShowCleanUpConfirmation NOTIFY
                 alertsChanged)
  Q_PROPERTY(QString cleanUpMessage READ cleanUpMessage NOTIFY alertsChanged)
  Q_PROPERTY(QString deleteAllSessionsMessage READ deleteAllSessionsMessage NOTIFY alertsChanged)
  // What "Clean Up Now" or "Open Storage Folder" could not do, and what to do
  // instead; empty after one worked.
  Q_PROPERTY(QString storageNotice READ storageNotice NOTIFY alertsChanged)

 public:
  SessionsTabModel(SettingsViewModel& window, QObject* parent = nullptr);
  ~SessionsTabModel() override;

  int totalSessions() const;
  int sessionsWithVideoCount() const { return static_cast<int>(withVideo_); }
  // The last job's byte count in decimal units with the unit name.
  QString storageUsedText() const;
  std::int64_t storageBytes() const { return bytes_; }
  int statisticsRuns() const { return runs_; }
  QVariantList retentionRows() const;
  int retentionIndex() const;
  // While the stored age is 1 day or more.
  bool showsCleanUpNow() const;
  bool showCleanUpConfirmation() const { return showCleanUp_; }
  void setShowCleanUpConfirmation(bool show);
  QString cleanUpMessage() const { return cleanUpMessage_; }
  QString deleteAllSessionsMessage() const { return deleteAllMessage_; }
  QString storageNotice() const { return storageNotice_; }

  // A new statistics job, or one more after the running one.
  Q_INVOKABLE void refreshStatistics();
  // "Clean Up Now": reads the age now and asks first; with no session
  // older than it, nothing is asked and nothing deleted: the notice says so.
  Q_INVOKABLE void cleanUpNowAction();
  // The alert's "Delete": the sessions it counted that are still older and
  // not busy go, through the store's clean-up.
  Q_INVOKABLE void confirmCleanUp();
  // "Delete All Sessions": the message, then the window's alert.
  Q_INVOKABLE void requestDeleteAll();
  // The alert's "Delete All": every listed session that is not busy.
  Q_INVOKABLE void deleteAllSessions();
  // The application data folder, not created; the notice says why when it
  // cannot be opened.
  Q_INVOKABLE void openStorageFolder();

  // The sessions being recorded or processed now, each logged with `why`
  // when `log` is set.
  std::set<base::Uuid> sessionsToKeep(bool log) const;

 Q_SIGNALS:
  void sessionsChanged();
  void statisticsChanged();
  void retentionChanged();
  void alertsChanged();

 private:
  struct Statistics {
    std::int64_t withVideo = 0;
    std::int64_t bytes = 0;
  };
  void startStatistics();
  void statisticsDone(Statistics result);
  void storeChanged();
  bool tabShown() const;
  void setStorageNotice(const QString& notice);

  SettingsViewModel& window_;
  SettingBinding* retention_;
  base::Logger log_{"Settings"};
  std::int64_t withVideo_ = 0, bytes_ = 0;
  int runs_ = 0;
  bool running_ = false, again_ = false, refreshPosted_ = false;
  bool showCleanUp_ = false;
  QString cleanUpMessage_, deleteAllMessage_, storageNotice_;
  // What the open clean-up alert is about.
  std::int64_t cleanUpDays_ = 0;
  std::set<base::Uuid> cleanUpCandidates_;
  std::vector<base::ScopedConnection> connections_;
};

}  // namespace mirel::ui::settings
