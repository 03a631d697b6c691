#pragma once
// The popover's main view state for MenuBarView.qml, kept for the whole run:
// which middle content shows (live panel, browser, a session's detail), the
// header's control and Record/Stop button, the listed sessions and the
// keyboard highlight, the footer's pickers. It follows the live transcript
// state, the store, the model catalogue, the audio source and the settings,
// and keeps a processing session fresh every half second while shown.
// Main thread only; bus events from other threads are posted to it.
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/event_bus.h"
#include "base/main_queue.h"
#include "base/signal.h"
#include "session/session.h"
#include "ui/popover/keyboard_table.h"
#include "ui/popover/session_browser.h"
#include "ui/popover/session_list_model.h"
#include "llm/generation_service.h"
#include "ui/popover/session/ai_task_runner.h"
#include "ui/popover/session/live_session_view_model.h"
#include "ui/popover/session/session_actions_menu.h"
#include "ui/popover/session/summary_tab_view_model.h"
#include "ui/popover/session/session_detail_view_model.h"
#include "ui/popover/session/session_panel_services.h"
#include "ui/popover/new_session/new_session_creator.h"
#include "ui/popover/session/speaker_sheets.h"
#include "ui/popover/session/transcript_editor.h"

namespace mirel::base {
class SettingsStore;
class TaskPool;
}  // namespace mirel::base
namespace mirel::session {
class SessionStore;
class TranscriptState;
}  // namespace mirel::session
namespace mirel::audio {
class AudioSourceManager;
}
namespace mirel::speakers {
class SpeakerDiarizationService;
class VoiceProfileStore;
}  // namespace mirel::speakers
namespace mirel::ui::shared {
class SettingsOpener;
class UrlOpener;
}  // namespace mirel::ui::shared

namespace mirel::ui::popover {

class ModelCatalogue;

enum class SessionViewMode { list, calendar };
enum class SessionDetailTab { transcript, summary };
enum class MiddleContent { browser, detail, live };

class MenuBarViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The application gives the popover its view model")
  Q_PROPERTY(QString version READ version CONSTANT)
  Q_PROPERTY(SessionListModel* filteredSessions READ filteredSessions CONSTANT)
  Q_PROPERTY(SessionBrowser* browser READ browser CONSTANT)
  Q_PROPERTY(QVariantList audioSourceEntries READ audioSourceEntries CONSTANT)
  // "browser", "detail" or "live".
  Q_PROPERTY(QString content READ contentName NOTIFY changed)
  // "modes" (List/Calendar), "tabs" (Transcript/AI Summary) or "".
  Q_PROPERTY(QString headerControl READ headerControl NOTIFY changed)
  Q_PROPERTY(QString sessionViewMode READ sessionViewModeName WRITE setSessionViewModeName NOTIFY changed)
  Q_PROPERTY(QString selectedDetailTab READ selectedDetailTabName WRITE setSelectedDetailTabName NOTIFY changed)
  Q_PROPERTY(bool isRecordingActive READ isRecordingActive NOTIFY changed)
  Q_PROPERTY(bool isModelLoading READ isModelLoading NOTIFY changed)
  Q_PROPERTY(bool showsLoadingIndicator READ showsLoadingIndicator NOTIFY changed)
  Q_PROPERTY(bool showsAudioSourceMenu READ showsAudioSourceMenu NOTIFY changed)
  Q_PROPERTY(bool recordButtonEnabled READ recordButtonEnabled NOTIFY changed)
  // Why Record cannot start (the load error's text and where to fix it);
  // empty while it can, or while a model is loading.
  Q_PROPERTY(QString recordUnavailableReason READ recordUnavailableReason NOTIFY changed)
  // What a quit asked for waits on ("Finalizing..." while the audio is
  // written); empty while the application runs on.
  Q_PROPERTY(QString quitStatus READ quitStatus NOTIFY changed)
  // The wait is for disk space: the user may quit without the audio.
  Q_PROPERTY(bool offersQuitAnyway READ offersQuitAnyway NOTIFY changed)
  Q_PROPERTY(QString audioSourceSymbol READ audioSourceSymbol NOTIFY changed)
  Q_PROPERTY(QString audioSourceTooltip READ audioSourceTooltip NOTIFY changed)
  Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY changed)
  Q_PROPERTY(QString selectedSessionName READ selectedSessionName NOTIFY changed)
  Q_PROPERTY(bool hasLiveSession READ hasLiveSession NOTIFY changed)
  Q_PROPERTY(QString liveSessionName READ liveSessionName NOTIFY changed)
  Q_PROPERTY(int highlightedIndex READ highlightedIndexOrNone NOTIFY changed)
  Q_PROPERTY(QString searchQuery READ searchQuery WRITE setSearchQuery NOTIFY changed)
  Q_PROPERTY(QStringList selectedFilterTags READ selectedFilterTags WRITE setSelectedFilterTags NOTIFY changed)
  Q_PROPERTY(QStringList selectedFilterSpeakers READ selectedFilterSpeakers WRITE setSelectedFilterSpeakers NOTIFY changed)
  Q_PROPERTY(bool isFilterActive READ isFilterActive NOTIFY changed)
  Q_PROPERTY(QString selectedDayText READ selectedDayText NOTIFY changed)
  Q_PROPERTY(QVariantList downloadedModels READ downloadedModels NOTIFY changed)
  Q_PROPERTY(QString selectedModel READ selectedModel WRITE setSelectedModel NOTIFY changed)
  Q_PROPERTY(QString selectedLanguage READ selectedLanguage WRITE setSelectedLanguage NOTIFY changed)
  Q_PROPERTY(bool isEditingSessionName READ isEditingSessionName WRITE setEditingSessionName NOTIFY changed)
  Q_PROPERTY(QString editedSessionName READ editedSessionName WRITE setEditedSessionName NOTIFY changed)
  Q_PROPERTY(SessionDetailViewModel* detail READ detail CONSTANT)
  Q_PROPERTY(LiveSessionViewModel* live READ live CONSTANT)
  Q_PROPERTY(NewSessionCreator* newSessionCreator READ newSessionCreator CONSTANT)
  Q_PROPERTY(AiTaskRunner* aiTasks READ aiTasks CONSTANT)
  Q_PROPERTY(SummaryTabViewModel* summaryTab READ summaryTab CONSTANT)
  Q_PROPERTY(SessionActionsMenu* sessionMenu READ sessionMenu CONSTANT)
  Q_PROPERTY(SessionActionsMenu* liveMenu READ liveMenu CONSTANT)
  Q_PROPERTY(TranscriptEditor* transcriptEditor READ transcriptEditor CONSTANT)
  Q_PROPERTY(SpeakerSheets* speakers READ speakers CONSTANT)

 public:
  struct Actions {
    std::function<void()> onStartRecording, onStopRecording;
    std::function<void(bool)> onToggleScreenRecording, onToggleScreenshots, onToggleAudioSaving;
    // Empty: QCoreApplication::quit.
    std::function<void()> quit;
    // Quits without waiting further for disk space.
    std::function<void()> quitAnyway;
    // A sheet asks for this much height (the window grows, never shrinks below its own).
    std::function<void(int)> setContentHeight;
    // A dialog of the popover opens (true) or closes (false).
    std::function<void(bool)> setDialogOpen;
  };
  struct Dependencies {
    std::shared_ptr<session::TranscriptState> transcriptState;
    session::SessionStore* store = nullptr;
    ModelCatalogue* catalogue = nullptr;
    audio::AudioSourceManager* audioSources = nullptr;
    base::SettingsStore* settings = nullptr;
    base::EventBus* bus = nullptr;
    base::MainQueue* mainQueue = nullptr;
    shared::SettingsOpener* settingsOpener = nullptr;
    // Re-transcription jobs; a session is deleted only after its job is cancelled.
    transcription::TranscriptionService* transcription = nullptr;
    std::function<session::Date()> now;  // empty: the system clock
    // The "[UI] ..." lines; empty: stdout.
    std::function<void(const std::string&)> printLine;
    std::string version;  // "1.2.3"; empty reads "vdev"
    Actions actions;
    SessionPanelServices sessionPanels;
    // The new-session sheet's language model, re-transcription and files.
    NewSessionServices newSession;
    // The AI tasks' language-model service; null: none installed, every
    // task logs that the model is not available.
    std::shared_ptr<llm::GenerationService> generation;
    base::TaskPool* taskPool = nullptr;  // null: the shared pool
    // Opens the session's movie and folders; null: the desktop's opener.
    shared::UrlOpener* urlOpener = nullptr;
    // The saved voice profiles; null: the speaker menu offers no profiles
    // and no voice-profile creation.
    speakers::VoiceProfileStore* voiceProfiles = nullptr;
    // Null: the service without speaker detection.
    std::shared_ptr<speakers::SpeakerDiarizationService> diarization;
    // Worker steps of a voice-profile creation; for tests.
    std::function<void(std::string_view)> voiceProfileWorkerTrace;
  };
  static constexpr std::chrono::milliseconds kRefreshInterval{500};
  static constexpr std::size_t kMaxListedNameCharacters = SessionListModel::kMaxListedNameCharacters;

  explicit MenuBarViewModel(Dependencies dependencies, QObject* parent = nullptr);
  // The version this build was made as ("0.1.0").
  static std::string buildVersion();
  ~MenuBarViewModel() override;

  // ---- what the view reads ----
  QString version() const;
  SessionListModel* filteredSessions() { return &list_; }
  const SessionListModel* filteredSessions() const { return &list_; }
  SessionBrowser* browser() { return browser_.get(); }
  static QVariantList audioSourceEntries();
  MiddleContent content() const;
  QString contentName() const;
  QString headerControl() const;
  SessionViewMode sessionViewMode() const { return viewMode_; }
  QString sessionViewModeName() const;
  void setSessionViewModeName(const QString& name);
  void setSessionViewMode(SessionViewMode mode);
  SessionDetailTab selectedDetailTab() const { return detailTab_; }
  QString selectedDetailTabName() const;
  void setSelectedDetailTabName(const QString& name);
  bool isRecordingActive() const;
  bool isModelLoading() const;
  bool showsLoadingIndicator() const;
  bool showsAudioSourceMenu() const;
  bool recordButtonEnabled() const;
  QString recordUnavailableReason() const;
  QString audioSourceSymbol() const;
  QString audioSourceTooltip() const;
  bool hasSelection() const { return selected_.has_value(); }
  const std::optional<session::Session>& selectedSession() const { return selected_; }
  QString selectedSessionName() const;
  std::optional<session::Session> liveSession() const;
  bool hasLiveSession() const { return liveSession().has_value(); }
  QString liveSessionName() const;
  std::optional<int> highlightedIndex() const { return highlighted_; }
  int highlightedIndexOrNone() const { return highlighted_.value_or(-1); }
  QString searchQuery() const { return QString::fromStdString(query_); }
  void setSearchQuery(const QString& query);
  QStringList selectedFilterTags() const;
  void setSelectedFilterTags(const QStringList& tags);
  QStringList selectedFilterSpeakers() const;
  void setSelectedFilterSpeakers(const QStringList& speakers);
  bool isFilterActive() const;
  const std::string& query() const { return query_; }
  const std::set<std::string>& filterTags() const { return tags_; }
  const std::set<std::string>& filterSpeakers() const { return speakers_; }
  void setFilterTags(std::set<std::string> tags);
  void setFilterSpeakers(std::set<std::string> speakers);
  void setDisplayedMonth(session::Date month);
  session::Date selectedDate() const { return selectedDate_; }
  session::Date displayedMonth() const { return displayedMonth_; }
  void setSelectedDate(session::Date date);
  QString selectedDayText() const;
  QVariantList downloadedModels() const;
  QString selectedModel() const;
  void setSelectedModel(const QString& id);
  QString selectedLanguage() const;
  void setSelectedLanguage(const QString& code);
  bool llmEnabled() const { return llmEnabled_; }
  bool isEditingSessionName() const { return editingName_; }
  void setEditingSessionName(bool editing);
  QString editedSessionName() const { return QString::fromStdString(editedName_); }
  void setEditedSessionName(const QString& name);
  // The session the rename editor was opened for.
  const std::optional<base::Uuid>& editingSessionNameId() const { return editingNameId_; }
  bool isEditingTranscript() const { return editor_->isEditing(); }
  void setEditingTranscript(bool editing);
  bool isSavingTranscriptEdits() const { return editor_->isSaving(); }
  TranscriptEditor* transcriptEditor() { return editor_.get(); }
  SpeakerSheets* speakers() { return speakerSheets_.get(); }
  // The stored session the detail or the live panel shows.
  std::optional<session::Session> shownSession() const;
  // Drops transcript edits without writing anything.
  Q_INVOKABLE void cancelTranscriptEditing();
  bool isGeneratingAll() const { return aiTasks_->isGeneratingAll(); }
  void setGeneratingAll(bool generating);
  AiTaskRunner* aiTasks() { return aiTasks_.get(); }
  const AiTaskRunner* aiTasks() const { return aiTasks_.get(); }
  SummaryTabViewModel* summaryTab() { return summaryTab_.get(); }
  SessionActionsMenu* sessionMenu() { return sessionMenu_.get(); }
  SessionActionsMenu* liveMenu() { return liveMenu_.get(); }
  // "Rename..." of a session menu: the name editor's state for that session.
  void beginRenaming(const session::Session& session);
  void setSelectedDetailTab(SessionDetailTab tab);
  SessionDetailViewModel* detail() { return detail_.get(); }
  LiveSessionViewModel* live() { return live_.get(); }
  NewSessionCreator* newSessionCreator() { return newSession_.get(); }
  audio::AudioPlayerService& audioPlayer() { return *player_; }
  int sessionRefreshTrigger() const { return refreshTrigger_; }
  bool isRefreshTimerRunning() const { return refreshTimer_.has_value(); }
  std::optional<base::Uuid> refreshedSessionId() const { return refreshedId_; }

  // ---- what the view does ----
  Q_INVOKABLE void toggleRecording();
  // Entries 0..2 of audioSourceEntries.
  Q_INVOKABLE void chooseAudioSource(int entry);
  Q_INVOKABLE void selectSession(int row);
  // The detail's Back.
  Q_INVOKABLE void clearSelectedSession();
  // The live panel's Back: resets the live transcript state.
  Q_INVOKABLE void closeLivePanel();
  Q_INVOKABLE void goToPreviousDay();
  Q_INVOKABLE void goToNextDay();
  Q_INVOKABLE void openSettings();
  // Settings, on the Models tab.
  Q_INVOKABLE void openModelSettings();
  Q_INVOKABLE void quitApp();
  Q_INVOKABLE void quitAnyway();
  QString quitStatus() const { return quitStatus_; }
  bool offersQuitAnyway() const { return offersQuitAnyway_; }
  void setQuitStatus(const QString& status, bool offersQuitAnyway);
  // A sheet taller than the popover calls this on opening, and with 0 on closing.
  Q_INVOKABLE void requestContentHeight(int height);
  // The new-session sheet's file dialog shows or goes.
  Q_INVOKABLE void setFileDialogOpen(bool open);
  void setSelectedSession(std::optional<session::Session> session);

  // ---- window lifecycle (the shell calls these on visibility changes) ----
  void handleAppear();
  void handleDisappear();
  bool isShown() const { return shown_; }

  // ---- keys ----
  KeyFlags keyFlags() const;
  // Looks the key up with the window's focus facts; a match is queued on
  // the main queue and true returned (the key is consumed).
  bool handleKey(NavigationKey key, bool textInputFocused, bool popupOpen);
  void perform(KeyAction action);

  // Every change of the shown session first runs this: the rename editor
  // closes and unsaved transcript edits are dropped; later editors connect.
  base::Signal<> endEditing;
  void startProcessingRefreshTimer(const base::Uuid& id);

 Q_SIGNALS:
  void changed();

 private:
  struct Shown {
    MiddleContent content;
    std::optional<base::Uuid> id;
    bool operator==(const Shown&) const = default;
  };
  Shown shown() const;
  QString shownUnavailableReason_;  // last logged
  // After any state change: the edit step when the shown session changed,
  // the content's appearance actions, then the view hears of it.
  void settle();
  void contentAppeared();
  void rebuildList();
  void stopRefreshTimer();
  void refreshProcessingSession(const base::Uuid& id);
  void handlePopoverDidOpen();
  void handleSessionDidUpdate(const base::Uuid& id);
  void handleStoreChanged();
  void dropEdits();
  session::Date now() const;
  void print(const std::string& line) const;

  Dependencies d_;
  SessionListModel list_;
  std::optional<session::Session> selected_;
  SessionViewMode viewMode_ = SessionViewMode::list;
  SessionDetailTab detailTab_ = SessionDetailTab::transcript;
  session::Date selectedDate_, displayedMonth_;
  std::string query_;
  std::set<std::string> tags_, speakers_;
  std::optional<int> highlighted_;
  bool llmEnabled_ = false;
  bool editingName_ = false;
  std::string editedName_;
  std::optional<base::Uuid> editingNameId_;
  audio::AudioPlayerService* player_ = nullptr;
  std::unique_ptr<SessionDetailViewModel> detail_;
  std::unique_ptr<LiveSessionViewModel> live_;
  std::unique_ptr<AiTaskRunner> aiTasks_;
  std::unique_ptr<SummaryTabViewModel> summaryTab_;
  std::unique_ptr<SessionActionsMenu> sessionMenu_, liveMenu_;
  std::unique_ptr<TranscriptEditor> editor_;
  std::unique_ptr<SpeakerSheets> speakerSheets_;
  int refreshTrigger_ = 0;
  bool shown_ = false;
  std::optional<base::MainQueue::TimerId> refreshTimer_;
  std::optional<base::Uuid> refreshedId_;
  Shown lastShown_{MiddleContent::browser, std::nullopt};
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::uint64_t settingsObserver_ = 0;
  QString quitStatus_;
  bool offersQuitAnyway_ = false;
  std::vector<base::ScopedConnection> connections_;
  std::vector<base::ScopedObserver> observers_;
  std::unique_ptr<SessionBrowser> browser_;
  std::unique_ptr<NewSessionCreator> newSession_;
};

}  // namespace mirel::ui::popover
