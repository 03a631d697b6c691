#pragma once
// The session browser below the popover's header: the filter bar (record
// hint, tag and speaker chips, tag deletion, shortcuts to the settings
// window's tag and voice-profile tabs), the day list's headers and empty
// states, deleting a session after a confirmation, and the month calendar.
// The search text, selections, day, month and list live in the popover's
// view model; this object reads and writes them there. Main thread only.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/event_bus.h"
#include "base/main_queue.h"
#include "base/signal.h"
#include "base/uuid.h"
#include "session/session.h"
#include "ui/popover/calendar_model.h"
#include "ui/popover/filter_chip_model.h"

namespace mirel::base {
class SettingsStore;
}
namespace mirel::session {
class SessionStore;
}
namespace mirel::transcription {
class TranscriptionService;
}
namespace mirel::ui::shared {
class SettingsOpener;
}

namespace mirel::ui::popover {

class MenuBarViewModel;

class SessionBrowser : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The popover's view model owns the browser")
  Q_PROPERTY(FilterChipModel* tagChips READ tagChips CONSTANT)
  Q_PROPERTY(FilterChipModel* speakerChips READ speakerChips CONSTANT)
  Q_PROPERTY(CalendarModel* calendar READ calendar CONSTANT)
  Q_PROPERTY(QString recordHint READ recordHint NOTIFY recordHintChanged)
  Q_PROPERTY(bool showsTagRow READ showsTagRow NOTIFY changed)
  Q_PROPERTY(bool showsSpeakerRow READ showsSpeakerRow NOTIFY changed)
  Q_PROPERTY(bool hasTagSelection READ hasTagSelection NOTIFY changed)
  Q_PROPERTY(bool hasSpeakerSelection READ hasSpeakerSelection NOTIFY changed)
  Q_PROPERTY(QString resultsText READ resultsText NOTIFY changed)
  Q_PROPERTY(QString dayTitle READ dayTitle NOTIFY changed)
  Q_PROPERTY(bool canGoToNextDay READ canGoToNextDay NOTIFY changed)
  Q_PROPERTY(QString emptySymbol READ emptySymbol NOTIFY changed)
  Q_PROPERTY(QString emptyTitle READ emptyTitle NOTIFY changed)
  Q_PROPERTY(QString emptySubtitle READ emptySubtitle NOTIFY changed)
  Q_PROPERTY(QString listIdentity READ listIdentity NOTIFY changed)
  Q_PROPERTY(QString hoveredTag READ hoveredTag WRITE setHoveredTag NOTIFY changed)
  Q_PROPERTY(QString tagToDelete READ tagToDelete NOTIFY changed)
  Q_PROPERTY(bool showDeleteTagConfirmation READ showDeleteTagConfirmation NOTIFY changed)
  Q_PROPERTY(QString deleteTagMessage READ deleteTagMessage NOTIFY changed)
  Q_PROPERTY(bool showDeleteSessionConfirmation READ showDeleteSessionConfirmation NOTIFY changed)
  Q_PROPERTY(QString deleteSessionMessage READ deleteSessionMessage NOTIFY changed)
  Q_PROPERTY(bool showNewSessionSheet READ showNewSessionSheet WRITE setShowNewSessionSheet NOTIFY changed)

 public:
  struct Dependencies {
    session::SessionStore* store = nullptr;
    base::EventBus* bus = nullptr;
    base::MainQueue* mainQueue = nullptr;
    shared::SettingsOpener* settingsOpener = nullptr;
    // Re-transcription jobs; null: none run.
    transcription::TranscriptionService* transcription = nullptr;
    std::function<session::Date()> now;
    // The recording key as registered (hotkeyDisplay); null: the default chord.
    base::SettingsStore* settings = nullptr;
  };

  SessionBrowser(MenuBarViewModel& view, Dependencies dependencies, QObject* parent = nullptr);
  ~SessionBrowser() override;

  FilterChipModel* tagChips() { return &tagChips_; }
  FilterChipModel* speakerChips() { return &speakerChips_; }
  CalendarModel* calendar() { return &calendar_; }
  // "Press Ctrl+Alt+Space to record": the hot key named as this desktop names keys.
  QString recordHint() const;
  // A chip row shows while the store has a value for it or its selection is
  // not empty, so a selection whose values vanished can still be cleared.
  bool showsTagRow() const;
  bool showsSpeakerRow() const;
  bool hasTagSelection() const;
  bool hasSpeakerSelection() const;
  QString resultsText() const;
  QString dayTitle() const;
  bool canGoToNextDay() const;
  QString emptySymbol() const;
  QString emptyTitle() const;
  QString emptySubtitle() const;
  // Changes with the search text and the selections, not with the day.
  QString listIdentity() const;
  QString hoveredTag() const { return QString::fromStdString(hoveredTag_.value_or("")); }
  void setHoveredTag(const QString& tag);
  QString tagToDelete() const { return QString::fromStdString(tagToDelete_.value_or("")); }
  bool showDeleteTagConfirmation() const { return showDeleteTag_; }
  QString deleteTagMessage() const;
  bool showDeleteSessionConfirmation() const { return sessionToDelete_.has_value(); }
  QString deleteSessionMessage() const;
  std::optional<base::Uuid> sessionToDelete() const { return sessionToDelete_; }
  bool showNewSessionSheet() const { return showNewSessionSheet_; }
  void setShowNewSessionSheet(bool show);

  // ---- filter bar ----
  Q_INVOKABLE void toggleTagFilter(const QString& tag);
  Q_INVOKABLE void clearTagFilter();
  Q_INVOKABLE void toggleSpeakerFilter(const QString& name);
  Q_INVOKABLE void clearSpeakerFilter();
  // The chip's cross: asks before the tag goes from every session.
  Q_INVOKABLE void requestTagDeletion(const QString& tag);
  Q_INVOKABLE void cancelTagDeletion();
  Q_INVOKABLE void deleteTagFromAllSessions();
  Q_INVOKABLE void openTagManager();
  Q_INVOKABLE void openVoiceProfileSettings();

  // ---- deleting a session (rows here, the session menus elsewhere) ----
  Q_INVOKABLE void requestSessionDeletion(int row);
  Q_INVOKABLE void requestSessionDeletionById(const QString& id);
  // The session menus: asks about this session (also one the store no longer
  // knows); on Delete `before` runs first (a job on it is cancelled), then
  // the deletion, then `after`; on Cancel neither.
  void requestSessionDeletion(const base::Uuid& id, const std::string& name, std::function<void()> before,
                              std::function<void()> after);
  Q_INVOKABLE void cancelSessionDeletion();
  // Cancels the session's re-transcription first, so no job writes into it.
  Q_INVOKABLE void confirmSessionDeletion();

  // ---- calendar ----
  Q_INVOKABLE void goToPreviousMonth();
  Q_INVOKABLE void goToNextMonth();
  Q_INVOKABLE void selectCalendarDay(int slot);

  // Brings the chips and, in calendar mode, the counts up to date now
  // (normally on the main queue after a store change).
  void refresh();

 Q_SIGNALS:
  void recordHintChanged();
  void changed();

 private:
  // What the counts depend on besides the store.
  using CalendarKey = std::tuple<std::string, std::set<std::string>, std::set<std::string>, QDate, QDate, QDate>;
  CalendarKey calendarKey() const;
  void viewChanged();
  void storeChanged();
  void rebuildChips();
  void updateCalendar();
  void rebuildCalendar();
  void openSettingsTab(const std::string& tab, std::string_view notification);
  session::Date now() const;

  MenuBarViewModel& view_;
  Dependencies d_;
  FilterChipModel tagChips_, speakerChips_;
  CalendarModel calendar_;
  std::set<std::string> allTags_, allSpeakers_;
  std::optional<CalendarKey> countedFor_;
  bool refreshPosted_ = false, storeDirty_ = false;
  std::optional<std::string> hoveredTag_, tagToDelete_;
  bool showDeleteTag_ = false;
  std::optional<base::Uuid> sessionToDelete_;
  std::string sessionToDeleteName_;
  std::function<void()> beforeDeletion_, afterDeletion_;
  bool showNewSessionSheet_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::uint64_t settingsObserver_ = 0;
  std::vector<base::ScopedConnection> connections_;
};

}  // namespace mirel::ui::popover
