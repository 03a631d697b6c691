/*
 * Keeps the popover's state and decides whether its middle shows the live session, a selected
 * session's detail or the browser. Changes that can switch the content end in settle, which
 * compares it with what was last shown, cleans up after a switch and emits changed for the views
 * to read again. Bus events, settings changes and timer ticks are posted to the main queue and
 * dropped there if this object is gone. Keys are judged at the press but performed later through
 * the same queue. The helper view models are built in the constructor and reach this state through
 * callbacks or a pointer back.
 */
#include "ui/popover/menu_bar_view_model.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <cstdio>

#include "audio/audio_player_service.h"
#include "audio/audio_source_manager.h"
#include "base/logging.h"
#include "base/settings_store.h"
#include "common/constants.h"
#include "common/settings_keys.h"
#include "session/session_store.h"
#include "session/transcript_state.h"
#include "text/unicode_text.h"
#include "ui/popover/calendar_model.h"
#include "ui/popover/model_catalogue.h"
#include "ui/popover/session/retranscription_status.h"
#include "ui/shared/settings_opener.h"

namespace mirel::ui::popover {

namespace {

using session::AudioSource;
using ProcessingState = session::Session::ProcessingState;

// Both texts are read with fromLatin1, so they have to stay within Latin-1.
struct SourceFace {
  AudioSource source;
  const char* symbol;
  const char* tooltip;
};
// The order matters: the first kMenuEntries rows are the menu, and a menu index is used directly
// as an index here. The first row is also the fallback for a source that is not listed.
constexpr SourceFace kSourceFaces[] = {
    {AudioSource::microphone, "mic.fill", "Microphone"},
    {AudioSource::systemAudio, "speaker.wave.2.fill", "System Audio"},
    {AudioSource::systemAudioAndMicrophone, "mic.badge.plus", "System Audio + Microphone"},
    {AudioSource::manual, "square.and.pencil", "Manual Entry"},
    {AudioSource::audioImport, "square.and.arrow.down", "Audio Import"},
};
// The menu offers the three capture sources.
constexpr int kMenuEntries = 3;

const SourceFace& faceOf(AudioSource source) {
  for (const auto& face : kSourceFaces)
    if (face.source == source) return face;
  return kSourceFaces[0];
}

QDateTime toQt(session::Date date) {
  return QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

// An existing summary qualifies whatever the AI setting. Without one, AI must be on and the
// session long enough: 49 words give false, 50 give true.
bool qualifiesForTabs(const session::Session& s, bool llmEnabled) {
  if (s.summary && !s.summary->empty()) return true;
  return llmEnabled && s.wordCount() >= 50;
}

// Duplicates collapse and the order becomes the set's, so two lists with the same items in
// different order compare equal in the setters.
std::set<std::string> toSet(const QStringList& list) {
  std::set<std::string> out;
  for (const auto& item : list) out.insert(item.toStdString());
  return out;
}
QStringList toList(const std::set<std::string>& set) {
  QStringList out;
  for (const auto& item : set) out.append(QString::fromStdString(item));
  return out;
}

}  // namespace

// Settings, store, catalogue, transcript state, audio sources, bus and main queue are dereferenced
// here and must not be null. The order of construction below matters, because later helpers
// receive pointers to, or call, earlier ones.
MenuBarViewModel::MenuBarViewModel(Dependencies dependencies, QObject* parent)
    : QObject(parent), d_(std::move(dependencies)) {
  llmEnabled_ = d_.settings->boolean(common::keys::llmEnabled);
  selectedDate_ = displayedMonth_ = now();
  auto& ts = *d_.transcriptState;
  // These two flags and the session id decide content(), so their changes go through settle
  // instead of just emitting changed.
  for (auto* property : {&ts.isListening, &ts.isTranscribing})
    connections_.emplace_back(property->connect([this] { settle(); }));
  connections_.emplace_back(ts.sessionId.connect([this] { settle(); }));
  connections_.emplace_back(d_.store->sessionsChanged.connect([this] { handleStoreChanged(); }));
  connections_.emplace_back(d_.catalogue->changed.connect([this] { Q_EMIT changed(); }));
  // What the notice says goes to the log, where a report about Record finds it.
  connect(this, &MenuBarViewModel::changed, this, [this] {
    QString reason = recordUnavailableReason();
    // This runs on every change, so a line is logged when the text differs from the last one. The
    // empty reason is remembered too, which lets the same problem be logged again after it went
    // away.
    if (reason == shownUnavailableReason_) return;
    shownUnavailableReason_ = std::move(reason);
    if (!shownUnavailableReason_.isEmpty())
      base::Logger("MenuBarView").info("Record unavailable: %s", shownUnavailableReason_.toStdString());
  });
  connections_.emplace_back(d_.audioSources->selectedSourceChanged.connect([this](AudioSource) { Q_EMIT changed(); }));

  // Bus events arrive on the posting thread; the state is the main thread's.
  std::weak_ptr<int> alive = alive_;
  // The callbacks hold their own copy of the queue pointer, so the posting thread need not read
  // this object's members. The posted work tests alive first, because the object can be destroyed
  // between the post and its turn.
  base::MainQueue* queue = d_.mainQueue;
  observers_.emplace_back(*d_.bus, common::Constants::popoverDidOpen, [this, alive, queue](const base::Event&) {
    queue->post([this, alive] {
      if (alive.lock()) handlePopoverDidOpen();
    });
  });
  observers_.emplace_back(*d_.bus, common::Constants::sessionDidUpdate, [this, alive, queue](const base::Event& e) {
    // The id is copied into the posted work, since the event is lent to the callback and may be
    // gone when the work runs.
    const auto* id = e.objectAs<base::Uuid>();
    if (!id) return;
    queue->post([this, alive, id = *id] {
      if (alive.lock()) handleSessionDidUpdate(id);
    });
  });
  // Settings written elsewhere (the settings window) show in the pickers.
  settingsObserver_ = d_.settings->addObserver([this, alive, queue](const std::string& key) {
    // Filtered before posting, so writes to other settings put nothing on the main queue.
    if (key != common::keys::selectedModel && key != common::keys::selectedLanguage) return;
    queue->post([this, alive] {
      if (alive.lock()) Q_EMIT changed();
    });
  });
  // Set before the detail and live view models are made, as both are given this pointer.
  player_ = d_.sessionPanels.player ? d_.sessionPanels.player : &audio::AudioPlayerService::shared();
  // Made before the views that read its flags.
  aiTasks_ = std::make_unique<AiTaskRunner>(AiTaskRunner::Dependencies{
      d_.store, d_.mainQueue, d_.taskPool, d_.bus, d_.generation, [this](const session::Session& written) {
        // Only the shown copy is replaced; the selection stays as it is.
        if (selected_ && selected_->id == written.id) setSelectedSession(written);
      }});
  connect(aiTasks_.get(), &AiTaskRunner::changed, this, [this] { Q_EMIT changed(); });
  editor_ = std::make_unique<TranscriptEditor>(TranscriptEditor::Context{
      d_.store, d_.bus, [this] { return shownSession(); },
      [this]() -> std::optional<base::Uuid> { return selected_ ? std::optional(selected_->id) : std::nullopt; },
      [this](const session::Session& saved) { setSelectedSession(saved); }, [this] { return llmEnabled_; },
      [this] { return aiTasks_->isGeneratingAll(); },
      [this](const session::Session& saved) { return aiTasks_->startGenerateAll(saved); }});
  // Together with the next connection this forms a circle: the editor's change raises changed
  // here, which calls refreshShown on the editor. refreshShown must therefore stay silent when
  // nothing differs, or the signals would recurse without end.
  connect(editor_.get(), &TranscriptEditor::changed, this, [this] { Q_EMIT changed(); });
  // Rows follow the shown session; the view model's own signal covers every change of it.
  connect(this, &MenuBarViewModel::changed, editor_.get(), [this] { editor_->refreshShown(); });
  speakerSheets_ = std::make_unique<SpeakerSheets>(SpeakerSheets::Context{
      d_.store, d_.mainQueue, d_.taskPool, d_.voiceProfiles, d_.diarization, [this] { return shownSession(); },
      d_.voiceProfileWorkerTrace});
  detail_ = std::make_unique<SessionDetailViewModel>(
      SessionDetailViewModel::Context{this, d_.store, d_.catalogue, player_, &d_.sessionPanels});
  live_ = std::make_unique<LiveSessionViewModel>(LiveSessionViewModel::Context{
      this, d_.store, d_.transcriptState, player_, &d_.sessionPanels, d_.actions.onToggleScreenRecording,
      d_.actions.onToggleScreenshots, d_.actions.onToggleAudioSaving});
  summaryTab_ = std::make_unique<SummaryTabViewModel>(
      SummaryTabViewModel::Context{this, d_.store, d_.settingsOpener});
  for (bool isLive : {false, true}) {
    auto menu = std::make_unique<SessionActionsMenu>(SessionActionsMenu::Context{
        this, d_.store, d_.transcriptState, d_.catalogue, &d_.sessionPanels, d_.urlOpener, isLive});
    (isLive ? liveMenu_ : sessionMenu_) = std::move(menu);
  }
  if (d_.sessionPanels.retranscription) {
    // Connected after both menus exist, because the callback dereferences them.
    connections_.emplace_back(d_.sessionPanels.retranscription->changed.connect([this] {
      sessionMenu_->changed();
      liveMenu_->changed();
    }));
  }
  rebuildList();
  // Gives settle a true starting point. Otherwise the first call could take the initial content
  // for a switch.
  lastShown_ = shown();
  // Rows draw their own highlight.
  connect(this, &MenuBarViewModel::changed, this, [this] { list_.setHighlightedRow(highlighted_); });
  browser_ = std::make_unique<SessionBrowser>(
      *this, SessionBrowser::Dependencies{d_.store, d_.bus, d_.mainQueue, d_.settingsOpener, d_.transcription, d_.now,
                                             d_.settings});
  NewSessionCreator::Dependencies creator{d_.store, d_.settings, d_.mainQueue, d_.catalogue, d_.settingsOpener,
                                          d_.newSession};
  // A task pool supplied with the new-session services takes precedence; the shared one fills the
  // gap.
  if (!creator.services.taskPool) creator.services.taskPool = d_.taskPool;
  creator.select = [this](const session::Session& s) { setSelectedSession(s); };
  // The creator reaches the browser through this object when the sheet closes, so browser_ has to
  // be built by then.
  creator.closeSheet = [this] { browser_->setShowNewSessionSheet(false); };
  creator.printLine = [this](const std::string& line) { print(line); };
  newSession_ = std::make_unique<NewSessionCreator>(std::move(creator));
}

MenuBarViewModel::~MenuBarViewModel() {
  // Both need d_ to reach the settings and the queue, so they are undone here while it still
  // exists. Work already posted is stopped by the alive test instead.
  d_.settings->removeObserver(settingsObserver_);
  stopRefreshTimer();
  // They hold connections to this object's signals.
  sessionMenu_.reset();
  liveMenu_.reset();
  summaryTab_.reset();
  live_.reset();
  detail_.reset();
}

std::string MenuBarViewModel::buildVersion() {
#ifdef MIREL_VERSION
  return MIREL_VERSION;
#else
  return {};
#endif
}

// ---------------------------------------------------------------- reading

QString MenuBarViewModel::version() const {
  // A version of 1.4 reads "v1.4"; an empty one reads "vdev".
  return QStringLiteral("v") + (d_.version.empty() ? QStringLiteral("dev") : QString::fromStdString(d_.version));
}

QVariantList MenuBarViewModel::audioSourceEntries() {
  QVariantList entries;
  for (int i = 0; i < kMenuEntries; ++i) {
    entries.append(QVariantMap{{QStringLiteral("label"), QString::fromLatin1(kSourceFaces[i].tooltip)},
                               {QStringLiteral("symbol"), QString::fromLatin1(kSourceFaces[i].symbol)}});
  }
  return entries;
}

MiddleContent MenuBarViewModel::content() const {
  const auto& ts = *d_.transcriptState;
  // Live wins over a selection. The session id alone is enough, so a finished recording stays in
  // the live panel until the transcript state is reset. A selection made earlier is kept meanwhile
  // and shows again afterwards.
  if (ts.isListening.get() || ts.isTranscribing.get() || ts.sessionId.get()) return MiddleContent::live;
  return selected_ ? MiddleContent::detail : MiddleContent::browser;
}

QString MenuBarViewModel::contentName() const {
  switch (content()) {
    case MiddleContent::live: return QStringLiteral("live");
    case MiddleContent::detail: return QStringLiteral("detail");
    case MiddleContent::browser: break;
  }
  return QStringLiteral("browser");
}

QString MenuBarViewModel::headerControl() const {
  const auto& ts = *d_.transcriptState;
  const bool listening = ts.isListening.get(), transcribing = ts.isTranscribing.get();
  // The same condition as the browser content: the list and calendar switch belongs to it alone.
  if (!selected_ && !listening && !transcribing && !ts.sessionId.get()) return QStringLiteral("modes");
  // While the AI Summary tab is the one chosen, the switch stays whatever the
  // session qualifies for: without it, a session that stopped qualifying (AI
  // turned off) would show only the tab's notice, with no way back to its
  // transcript.
  const auto tabsFor = [&](const session::Session& s) {
    return qualifiesForTabs(s, llmEnabled_) || detailTab_ == SessionDetailTab::summary;
  };
  // A selected session still being processed gets no tabs here, but the live check below still
  // runs.
  if (selected_ && selected_->processingState != ProcessingState::processing && tabsFor(*selected_))
    return QStringLiteral("tabs");
  // A finished recording in the live panel gets the tabs as well, once the store has it as
  // completed. While one runs, the store is not asked.
  if (!listening && !transcribing) {
    const auto live = liveSession();
    if (live && live->processingState == ProcessingState::completed && tabsFor(*live)) return QStringLiteral("tabs");
  }
  return {};
}

QString MenuBarViewModel::sessionViewModeName() const {
  return viewMode_ == SessionViewMode::list ? QStringLiteral("List") : QStringLiteral("Calendar");
}
// A name that matches neither mode changes nothing, so the strings here must equal those the
// getter returns.
void MenuBarViewModel::setSessionViewModeName(const QString& name) {
  if (name == QLatin1String("List")) setSessionViewMode(SessionViewMode::list);
  if (name == QLatin1String("Calendar")) setSessionViewMode(SessionViewMode::calendar);
}
void MenuBarViewModel::setSessionViewMode(SessionViewMode mode) {
  if (mode == viewMode_) return;
  viewMode_ = mode;
  settle();
}

QString MenuBarViewModel::selectedDetailTabName() const {
  return detailTab_ == SessionDetailTab::transcript ? QStringLiteral("Transcript") : QStringLiteral("AI Summary");
}
void MenuBarViewModel::setSelectedDetailTabName(const QString& name) {
  if (name == QLatin1String("Transcript")) setSelectedDetailTab(SessionDetailTab::transcript);
  if (name == QLatin1String("AI Summary")) setSelectedDetailTab(SessionDetailTab::summary);
}
void MenuBarViewModel::setSelectedDetailTab(SessionDetailTab tab) {
  if (tab == detailTab_) return;
  detailTab_ = tab;
  settle();
}

bool MenuBarViewModel::isRecordingActive() const {
  return d_.transcriptState->isListening.get() || d_.transcriptState->isTranscribing.get();
}
bool MenuBarViewModel::isModelLoading() const { return d_.catalogue->isModelLoading(); }
// A recording can always be stopped: the loading indicator never hides Stop.
bool MenuBarViewModel::showsLoadingIndicator() const { return isModelLoading() && !isRecordingActive(); }
bool MenuBarViewModel::showsAudioSourceMenu() const { return !isModelLoading(); }
// An active recording keeps the button enabled even if the model stops being ready, since the same
// button stops it.
bool MenuBarViewModel::recordButtonEnabled() const { return isRecordingActive() || d_.catalogue->isModelReady(); }

QString MenuBarViewModel::recordUnavailableReason() const {
  // While a model loads, the loading indicator speaks for itself, so no reason is given even
  // though Record is disabled.
  if (recordButtonEnabled() || isModelLoading()) return {};
  const std::string error = d_.catalogue->loadError();
  if (error.empty())
    return QStringLiteral("No transcription model is ready. Download or choose one in Settings \u2192 Models to record.");
  return QStringLiteral("The transcription model could not be loaded: %1\n\nDownload a model, or choose a downloaded "
                        "one, in Settings \u2192 Models to record.")
      .arg(QString::fromStdString(error));
}

QString MenuBarViewModel::audioSourceSymbol() const {
  return QString::fromLatin1(faceOf(d_.audioSources->selectedSource()).symbol);
}
QString MenuBarViewModel::audioSourceTooltip() const {
  return QString::fromLatin1(faceOf(d_.audioSources->selectedSource()).tooltip);
}

QString MenuBarViewModel::selectedSessionName() const {
  return selected_ ? QString::fromStdString(text::shortened(selected_->name, kMaxListedNameCharacters))
                   : QString();
}

// Loaded from the store at each call and not cached, so the result is current but costs a load. It
// is empty without an id, and also when the store has no such session.
std::optional<session::Session> MenuBarViewModel::liveSession() const {
  const auto& id = d_.transcriptState->sessionId.get();
  if (!id) return std::nullopt;
  return d_.store->loadSession(*id);
}

QString MenuBarViewModel::liveSessionName() const {
  const auto live = liveSession();
  return live ? QString::fromStdString(text::shortened(live->name, kMaxListedNameCharacters)) : QString();
}

QStringList MenuBarViewModel::selectedFilterTags() const { return toList(tags_); }
QStringList MenuBarViewModel::selectedFilterSpeakers() const { return toList(speakers_); }

void MenuBarViewModel::setSearchQuery(const QString& query) {
  std::string q = query.toStdString();
  if (q == query_) return;
  query_ = std::move(q);
  // The list is rebuilt before settle emits changed, so whoever reads it in response finds rows
  // for the new query. The tag and speaker setters keep the same order.
  rebuildList();
  settle();
}
void MenuBarViewModel::setSelectedFilterTags(const QStringList& tags) { setFilterTags(toSet(tags)); }
void MenuBarViewModel::setSelectedFilterSpeakers(const QStringList& speakers) {
  setFilterSpeakers(toSet(speakers));
}
void MenuBarViewModel::setFilterTags(std::set<std::string> tags) {
  if (tags == tags_) return;
  tags_ = std::move(tags);
  rebuildList();
  settle();
}
void MenuBarViewModel::setFilterSpeakers(std::set<std::string> speakers) {
  if (speakers == speakers_) return;
  speakers_ = std::move(speakers);
  rebuildList();
  settle();
}
void MenuBarViewModel::setDisplayedMonth(session::Date month) {
  // The list depends on the selected day and the filters, not on the month, so it is not rebuilt.
  displayedMonth_ = month;
  settle();
}

bool MenuBarViewModel::isFilterActive() const { return !query_.empty() || !tags_.empty() || !speakers_.empty(); }

void MenuBarViewModel::setSelectedDate(session::Date date) {
  selectedDate_ = date;
  highlighted_.reset();  // a new day starts without a highlight
  rebuildList();
  settle();
}

QString MenuBarViewModel::selectedDayText() const {
  return QLocale().toString(toQt(selectedDate_).date(), QStringLiteral("dddd, MMMM d, yyyy"));
}

QVariantList MenuBarViewModel::downloadedModels() const {
  QVariantList rows;
  for (const auto& row : d_.catalogue->downloadedModels()) {
    rows.append(QVariantMap{{QStringLiteral("id"), QString::fromStdString(row.id)},
                            {QStringLiteral("name"), QString::fromStdString(row.name)}});
  }
  return rows;
}

QString MenuBarViewModel::selectedModel() const {
  return QString::fromStdString(d_.settings->string(common::keys::selectedModel).value_or("voxtral"));
}

void MenuBarViewModel::setSelectedModel(const QString& id) {
  // The fallback has to match the one in selectedModel(): choosing "voxtral" while nothing is
  // stored then counts as no change. The old value is read before the write below replaces it,
  // because the catalogue needs both.
  const std::string previous = d_.settings->string(common::keys::selectedModel).value_or("voxtral");
  const std::string chosen = id.toStdString();
  if (chosen == previous) return;
  d_.settings->setString(common::keys::selectedModel, chosen);
  d_.catalogue->selectModel(chosen, previous);
  Q_EMIT changed();
}

QString MenuBarViewModel::selectedLanguage() const {
  return QString::fromStdString(d_.settings->string(common::keys::selectedLanguage).value_or("auto"));
}

void MenuBarViewModel::setSelectedLanguage(const QString& code) {
  if (code == selectedLanguage()) return;
  d_.settings->setString(common::keys::selectedLanguage, code.toStdString());
  Q_EMIT changed();
}

void MenuBarViewModel::setEditingSessionName(bool editing) {
  if (editing == editingName_) return;
  editingName_ = editing;
  // Cleared for either direction, so an edit started without a selection belongs to no session.
  // Starting with one copies the whole stored name, not the shortened form that is displayed, so a
  // long name is not cut by editing it.
  editingNameId_.reset();
  if (editing && selected_) {
    editedName_ = selected_->name;
    editingNameId_ = selected_->id;
  }
  Q_EMIT changed();
}

void MenuBarViewModel::setEditingTranscript(bool editing) { editor_->setEditingFlag(editing); }

void MenuBarViewModel::cancelTranscriptEditing() { editor_->cancel(); }

std::optional<session::Session> MenuBarViewModel::shownSession() const {
  switch (content()) {
    case MiddleContent::detail: return selected_;
    case MiddleContent::live: return liveSession();
    case MiddleContent::browser: break;
  }
  return std::nullopt;
}

void MenuBarViewModel::setGeneratingAll(bool generating) { aiTasks_->setGenerating(AiTask::all, generating); }

void MenuBarViewModel::beginRenaming(const session::Session& session) {
  // Takes the session from the caller, so it also serves one that is not selected, such as the
  // live one. Name and id are set together to tie the text to its session.
  editingName_ = true;
  editedName_ = session.name;
  editingNameId_ = session.id;
  Q_EMIT changed();
}

void MenuBarViewModel::setEditedSessionName(const QString& name) {
  editedName_ = name.toStdString();
  Q_EMIT changed();
}

// ---------------------------------------------------------------- actions

void MenuBarViewModel::toggleRecording() {
  // Read once, so the log line and the choice between stop and start below agree.
  const bool active = isRecordingActive();
  // Only Record waits for a ready model.
  if (!recordButtonEnabled()) return;
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  print(std::string("[UI] Record button pressed, isActive=") + flag(active) +
        ", isListening=" + flag(d_.transcriptState->isListening.get()) +
        ", isTranscribing=" + flag(d_.transcriptState->isTranscribing.get()));
  if (active) {
    if (d_.actions.onStopRecording) d_.actions.onStopRecording();
  } else if (d_.actions.onStartRecording) {
    d_.actions.onStartRecording();
  }
}

void MenuBarViewModel::chooseAudioSource(int entry) {
  // The index is the position in audioSourceEntries. Entry 3 would be manual entry, which the
  // table holds but the menu does not offer.
  if (entry < 0 || entry >= kMenuEntries) return;
  d_.audioSources->setSelectedSource(kSourceFaces[entry].source);
}

void MenuBarViewModel::selectSession(int row) {
  // The row refers to the list as it stands now. The selection gets its own copy of the session,
  // so a later rebuild does not disturb it.
  if (row < 0 || row >= list_.count()) return;
  setSelectedSession(list_.sessions()[static_cast<std::size_t>(row)]);
}

void MenuBarViewModel::clearSelectedSession() { setSelectedSession(std::nullopt); }

void MenuBarViewModel::closeLivePanel() {
  // The player and the edits are dealt with while the live session id is still set; after the
  // reset the editor could no longer look that session up.
  player_->stop();
  cancelTranscriptEditing();
  // Resetting the transcript state settles the view through its observers.
  d_.transcriptState->reset();
  settle();
}

// Steps of one local calendar day (DST-aware); a day the clock cannot hold
// leaves the date as it was.
void MenuBarViewModel::goToPreviousDay() {
  if (const auto day = dateOf(toQt(selectedDate_).addDays(-1))) setSelectedDate(*day);
}

void MenuBarViewModel::goToNextDay() {
  // Days are compared, not instants. With 09:00 yesterday selected and 08:00 now, the step is
  // allowed and lands on 09:00 today; the next one is refused.
  if (toQt(selectedDate_).date() >= toQt(now()).date()) return;  // never past today
  if (const auto day = dateOf(toQt(selectedDate_).addDays(1))) setSelectedDate(*day);
}

void MenuBarViewModel::openSettings() {
  if (d_.settingsOpener) d_.settingsOpener->open();
}

void MenuBarViewModel::openModelSettings() {
  // The tab is chosen and the event posted before the window opens, so whatever open() starts can
  // already find the choice.
  if (d_.settingsOpener) d_.settingsOpener->setPendingTab(std::string("models"));
  if (d_.bus) d_.bus->post(common::Constants::openModelsSettings);
  if (d_.settingsOpener) d_.settingsOpener->open();
}

void MenuBarViewModel::quitApp() {
  if (d_.actions.quit) {
    d_.actions.quit();
  } else {
    QCoreApplication::quit();
  }
}

void MenuBarViewModel::quitAnyway() {
  if (d_.actions.quitAnyway) d_.actions.quitAnyway();
}

void MenuBarViewModel::setQuitStatus(const QString& status, bool offersQuitAnyway) {
  // An unchanged status emits nothing, so repeated reports of it cost no view updates.
  if (quitStatus_ == status && offersQuitAnyway_ == offersQuitAnyway) return;
  quitStatus_ = status;
  offersQuitAnyway_ = offersQuitAnyway;
  Q_EMIT changed();
}

void MenuBarViewModel::setFileDialogOpen(bool open) {
  if (d_.actions.setDialogOpen) d_.actions.setDialogOpen(open);
}

void MenuBarViewModel::requestContentHeight(int height) {
  if (d_.actions.setContentHeight) d_.actions.setContentHeight(height);
}

void MenuBarViewModel::setSelectedSession(std::optional<session::Session> session) {
  // The same session, or none before and after, leaves the timer alone: a refresh replaces the
  // copy without restarting the interval. Callers that learn of the end of processing stop the
  // timer themselves.
  const bool sameId = (session && selected_) ? session->id == selected_->id : (!session && !selected_);
  selected_ = std::move(session);
  if (!sameId) {
    if (!selected_ || selected_->processingState != ProcessingState::processing) {
      stopRefreshTimer();
    } else {
      // Started before settle, so contentAppeared finds the session already followed and does not
      // start the timer again.
      startProcessingRefreshTimer(selected_->id);
    }
  }
  settle();
}

// ---------------------------------------------------------------- lifecycle

void MenuBarViewModel::handleAppear() {
  shown_ = true;
  live_->attachRecorders();
  d_.catalogue->refreshModels();
  d_.audioSources->refreshAvailableSources();
  // Called directly because settle does so just on a switch, and skips it while hidden. This
  // catches up on what happened in between, including a timer stopped by handleDisappear.
  contentAppeared();
  Q_EMIT changed();
}

void MenuBarViewModel::handleDisappear() {
  shown_ = false;
  stopRefreshTimer();
}

void MenuBarViewModel::handlePopoverDidOpen() {
  // Set directly, so the one settle inside setSelectedDate announces month and day together.
  displayedMonth_ = now();
  setSelectedDate(now());
}

void MenuBarViewModel::handleSessionDidUpdate(const base::Uuid& id) {
  // The live panel's receiver.
  if (content() == MiddleContent::live && d_.transcriptState->sessionId.get() == id) {
    // No copy of the live session is kept here. The counter and the signal mark the update, and
    // liveSession() loads the new state when it is read.
    ++refreshTrigger_;
    const auto live = d_.store->loadSession(id);
    if (live && live->processingState != ProcessingState::processing) stopRefreshTimer();
    Q_EMIT changed();
  }
  if (!selected_ || selected_->id != id) return;
  auto reloaded = d_.store->loadSession(id);
  // A session that is gone keeps its last copy here; handleStoreChanged is what drops it.
  if (!reloaded) return;
  // Read before the move on the next line empties the loaded session.
  const bool processing = reloaded->processingState == ProcessingState::processing;
  setSelectedSession(std::move(reloaded));
  if (!processing) stopRefreshTimer();
}

void MenuBarViewModel::handleStoreChanged() {
  rebuildList();
  // A session followed or shown that is gone from the store: stop following it, leave it.
  if (refreshedId_ && !d_.store->loadSession(*refreshedId_)) {
    // Copied first, because stopRefreshTimer clears refreshedId_ and the comparison below still
    // needs the value.
    const auto gone = *refreshedId_;
    stopRefreshTimer();
    if (selected_ && selected_->id == gone) selected_.reset();
  }
  // Covers a selected session without a timer. The selection is reset directly instead of through
  // setSelectedSession, so a single settle at the end handles everything.
  if (selected_ && !d_.store->loadSession(selected_->id)) selected_.reset();
  settle();
}

void MenuBarViewModel::startProcessingRefreshTimer(const base::Uuid& id) {
  // At most one session is followed at a time; starting on another drops the first.
  stopRefreshTimer();
  std::weak_ptr<int> alive = alive_;
  base::MainQueue* queue = d_.mainQueue;
  refreshedId_ = id;
  refreshTimer_ = queue->scheduleTimer(kRefreshInterval, true, [this, alive, queue, id] {
    // A tick already posted can run after the timer is cancelled, so it carries the id it was made
    // for, which refreshProcessingSession checks.
    queue->post([this, alive, id] {
      if (alive.lock()) refreshProcessingSession(id);
    });
  });
}

void MenuBarViewModel::stopRefreshTimer() {
  // Timer and id are cleared together, which lets an empty refreshedId_ stand for "no timer".
  // Calling this with none running is harmless.
  if (refreshTimer_) d_.mainQueue->cancelTimer(*refreshTimer_);
  refreshTimer_.reset();
  refreshedId_.reset();
}

void MenuBarViewModel::refreshProcessingSession(const base::Uuid& id) {
  if (refreshedId_ != id) return;  // a tick queued before the timer stopped
  auto loaded = d_.store->loadSession(id);
  if (!loaded) {
    stopRefreshTimer();
    if (selected_ && selected_->id == id) setSelectedSession(std::nullopt);
    return;
  }
  // Taken before the move, and acted on after the new copy is in place: the final state is shown
  // first, then the polling ends.
  const bool processing = loaded->processingState == ProcessingState::processing;
  setSelectedSession(std::move(loaded));
  if (!processing) stopRefreshTimer();
}

// Pairs the content with its session id, so going from one session's detail straight to another's
// counts as a switch. The live id is empty while a recording runs without a session.
MenuBarViewModel::Shown MenuBarViewModel::shown() const {
  const MiddleContent c = content();
  switch (c) {
    case MiddleContent::live: return {c, d_.transcriptState->sessionId.get()};
    case MiddleContent::detail: return {c, selected_->id};
    case MiddleContent::browser: break;
  }
  return {c, std::nullopt};
}

void MenuBarViewModel::settle() {
  // The state has already changed when this runs; lastShown_ still describes what is being left,
  // so the player check below uses that one.
  const Shown now = shown();
  if (!(now == lastShown_)) {
    if (now.content != lastShown_.content) base::Logger("MenuBarView").debug("Showing the %s content", contentName().toStdString());
    // The detail that goes stops the player only when it holds its session.
    if (lastShown_.content == MiddleContent::detail && lastShown_.id && player_->loadedSessionId() == lastShown_.id)
      player_->stop();
    // Updated before the edits are dropped and endEditing is emitted. Their listeners may lead
    // back into settle, which then sees no switch and does not repeat this block.
    lastShown_ = now;
    dropEdits();
    endEditing.emit();
    if (shown_) contentAppeared();
  }
  Q_EMIT changed();
}

void MenuBarViewModel::contentAppeared() {
  switch (content()) {
    case MiddleContent::detail:
      // llmEnabled_ is a copy of the setting and is read again here, so a change made in the
      // settings takes effect when a detail next appears.
      llmEnabled_ = d_.settings->boolean(common::keys::llmEnabled);
      // A session already followed keeps its timer; restarting it would postpone the next tick.
      if (selected_->processingState == ProcessingState::processing && refreshedId_ != selected_->id)
        startProcessingRefreshTimer(selected_->id);
      break;
    case MiddleContent::live: {
      const auto& id = d_.transcriptState->sessionId.get();
      const auto live = liveSession();
      if (id && live && live->processingState == ProcessingState::processing && refreshedId_ != *id)
        startProcessingRefreshTimer(*id);
      break;
    }
    case MiddleContent::browser:
      break;
  }
}

void MenuBarViewModel::dropEdits() {
  // Unsaved name and transcript edits belong to the session being left. Keeping them could put one
  // session's text on another.
  editingName_ = false;
  editedName_.clear();
  editingNameId_.reset();
  editor_->cancel();
}

void MenuBarViewModel::rebuildList() {
  std::vector<session::Session> sessions;
  // A filter searches by query, tags and speakers and ignores the selected day; without one, the
  // list is that day's sessions.
  if (isFilterActive()) {
    sessions = d_.store->searchSessions(query_, tags_, speakers_);
  } else {
    const QDate day = toQt(selectedDate_).date();
    // The end is the start of the next local day, so a day of 23 or 25 hours is covered exactly.
    // If either bound does not fit a session date, the list stays empty.
    const auto start = dateOf(day.startOfDay()), end = dateOf(day.addDays(1).startOfDay());
    if (start && end) sessions = d_.store->sessionsInRange(*start, *end, {});
  }
  if (!list_.setSessions(std::move(sessions))) return;
  base::Logger("MenuBarView").debug("Listing %ld sessions", static_cast<long>(list_.count()));
  // A highlight inside the new list keeps its index.
  if (highlighted_ && *highlighted_ >= list_.count()) {
    // A highlight on row 5 moves to row 0 when three rows remain, and disappears when none do.
    highlighted_ = list_.count() > 0 ? std::optional<int>(0) : std::nullopt;
  }
}

// ---------------------------------------------------------------- keys

KeyFlags MenuBarViewModel::keyFlags() const {
  KeyFlags f;
  f.hasSelectedSession = selected_.has_value();
  f.hasHighlightedSession = highlighted_.has_value();
  f.isInListView = viewMode_ == SessionViewMode::list;
  // A tag or speaker filter counts as a search even with an empty query: the list then ignores the
  // day, so Left and Right would change nothing visible.
  f.isSearchActive = isFilterActive();
  f.canNavigate = content() == MiddleContent::browser;
  return f;
}

bool MenuBarViewModel::handleKey(NavigationKey key, bool textInputFocused, bool popupOpen) {
  // Text focus and open popups are known just to the caller, so they are added to the flags at
  // each press.
  KeyFlags flags = keyFlags();
  flags.textInputFocused = textInputFocused;
  flags.popupOpen = popupOpen;
  const auto action = keyActionFor(key, flags);
  if (!action) return false;
  std::weak_ptr<int> alive = alive_;
  d_.mainQueue->post([this, alive, a = *action] {
    // alive is tested first because shown_ is itself a member. A popover hidden since the press
    // drops the action, though the key was already reported as consumed.
    if (alive.lock() && shown_) perform(a);
  });
  return true;
}

void MenuBarViewModel::perform(KeyAction action) {
  const int count = list_.count();
  switch (action) {
    case KeyAction::selectHighlighted:
      // Checked again because the list or the highlight may have changed between the press and
      // this call.
      if (!highlighted_ || *highlighted_ >= count) return;
      {
        const int row = *highlighted_;
        // Cleared before selecting, so the settle inside selectSession announces both changes. The
        // row is copied first, since the reset destroys it.
        highlighted_.reset();
        selectSession(row);
      }
      return;
    case KeyAction::clearSelectedSession:
      clearSelectedSession();
      return;
    case KeyAction::clearHighlightedSession:
      highlighted_.reset();
      break;
    case KeyAction::previousDay:
      goToPreviousDay();
      return;
    case KeyAction::nextDay:
      goToNextDay();
      return;
    case KeyAction::highlightNext:
      if (count == 0) return;
      // Without a highlight, Down starts at the first row and Up at the last. Neither wraps: with
      // three rows and row 2 highlighted, Down returns without a signal.
      if (!highlighted_) {
        highlighted_ = 0;
      } else if (*highlighted_ < count - 1) {
        ++*highlighted_;
      } else {
        return;
      }
      break;
    case KeyAction::highlightPrevious:
      if (count == 0) return;
      if (!highlighted_) {
        highlighted_ = count - 1;
      } else if (*highlighted_ >= 1) {
        --*highlighted_;
      } else {
        return;
      }
      break;
  }
  // Reached when the highlight was cleared or moved. The other actions return earlier, as the
  // methods they call do their own signalling.
  Q_EMIT changed();
}

session::Date MenuBarViewModel::now() const {
  // The supplied clock is used throughout for "today", so a fixed one makes day and month
  // predictable.
  return d_.now ? d_.now() : std::chrono::system_clock::now();
}

void MenuBarViewModel::print(const std::string& line) const {
  if (d_.printLine) {
    d_.printLine(line);
  } else {
    std::printf("%s\n", line.c_str());
    // Flushed so that the line appears at once even when standard output is a pipe or a file,
    // which is normally buffered in blocks.
    std::fflush(stdout);
  }
}

}  // namespace mirel::ui::popover
