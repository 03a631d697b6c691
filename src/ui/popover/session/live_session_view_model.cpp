/*
 * Builds the live panel's values from the transcript state, the store's copy of the session and
 * the popover. Signals from these end in reloadLiveSession, which refreshes the stored copy and
 * hands it to the bar and the sentiment list, or in transcriptStateTextChanged, which refreshes
 * only the text. Nearly all getters work out their value on each read, so a change becomes visible
 * only once a signal for it is emitted. Toggles change nothing here: they call the context's
 * callbacks, and the new look arrives through the signals of the recorders or the transcript
 * state.
 */
#include "ui/popover/session/live_session_view_model.h"

#include "screen/screen_recording_manager.h"
#include "screen/screenshot_manager.h"
#include "session/session_store.h"
#include "session/transcript_state.h"
#include "transcription/ai_failure_notes.h"
#include "ui/popover/menu_bar_view_model.h"
#include "ui/popover/session/session_detail_view_model.h"
#include "ui/popover/session/session_format.h"

namespace mirel::ui::popover {

namespace {
using ProcessingState = session::Session::ProcessingState;
}  // namespace

// The context's popover, store, transcript state and player are dereferenced here without a check,
// so none may be null. The bar reads the player from c_, not from the moved-from parameter, which
// works because c_ is declared before bar_.
LiveSessionViewModel::LiveSessionViewModel(Context context, QObject* parent)
    : QObject(parent), c_(std::move(context)), bar_(*c_.player) {
  auto& ts = *c_.transcriptState;
  // Both signals are needed: the status row listens to changed, while showsPendingText and
  // showsFooter also depend on these flags but notify through transcriptChanged.
  for (auto* flag : {&ts.isListening, &ts.isTranscribing, &ts.isSavingAudio, &ts.isKeptInMemoryOnly})
    connections_.emplace_back(flag->connect([this] {
      Q_EMIT changed();
      Q_EMIT transcriptChanged();
    }));
  connections_.emplace_back(ts.sessionId.connect([this] { reloadLiveSession(); }));
  // The recorders are made after the popover first shows: look again when a recording starts.
  connections_.emplace_back(ts.isListening.connect([this] {
    if (c_.transcriptState->isListening.get()) attachRecorders();
  }));
  // The clock has a signal of its own, so a tick does not make the view read every other property
  // again.
  connections_.emplace_back(ts.elapsedTimeTick.connect([this] { Q_EMIT elapsedChanged(); }));
  connections_.emplace_back(ts.recordingStartTime.connect([this] { Q_EMIT elapsedChanged(); }));
  connections_.emplace_back(ts.segments.connect([this] { transcriptStateTextChanged(); }));
  connections_.emplace_back(ts.pendingText.connect([this] { transcriptStateTextChanged(); }));
  connections_.emplace_back(ts.overlayText.connect([this] { transcriptStateTextChanged(); }));
  connections_.emplace_back(ts.isStreaming.connect([this] { transcriptStateTextChanged(); }));
  connections_.emplace_back(ts.speakerNames.connect([this] { transcriptStateTextChanged(); }));
  connections_.emplace_back(c_.store->sessionsChanged.connect([this] { reloadLiveSession(); }));
  connect(c_.popover, &MenuBarViewModel::changed, this, [this] { followPopover(); });
  // Both values are seeded before the first load. updateTranscript reads lastFullText_ when no
  // session is live, and text or a trigger value already present must not count as a change later.
  lastFullText_ = ts.fullText();
  lastTrigger_ = c_.popover->sessionRefreshTrigger();
  reloadLiveSession();
}

// connections_ is the last member declared, so it is destroyed first, before the models and the
// session that its callbacks use.
LiveSessionViewModel::~LiveSessionViewModel() = default;

void LiveSessionViewModel::attachRecorders() {
  // A getter that is not set counts as no recorder, which the panel shows as an inactive, disabled
  // button.
  auto recorder = c_.services->screenRecordingManager ? c_.services->screenRecordingManager() : nullptr;
  auto screenshots = c_.services->screenshotManager ? c_.services->screenshotManager() : nullptr;
  // Unchanged objects keep their connections, so calling this again costs little and emits
  // nothing.
  if (recorder == screenRecorder_ && screenshots == screenshots_) return;
  // The old connections go first because they belong to signals inside the old recorders, which
  // the assignments below may destroy.
  recorderConnections_.clear();
  screenRecorder_ = std::move(recorder);
  screenshots_ = std::move(screenshots);
  if (screenRecorder_) recorderConnections_.emplace_back(screenRecorder_->changed.connect([this] { Q_EMIT changed(); }));
  if (screenshots_) recorderConnections_.emplace_back(screenshots_->changed.connect([this] { Q_EMIT changed(); }));
  Q_EMIT changed();
}

void LiveSessionViewModel::followPopover() {
  // The popover's own state (tab, busy flags, editing) shows in the flags;
  // a moved refresh trigger asks for the session again.
  if (c_.popover->sessionRefreshTrigger() != lastTrigger_) {
    // Stored before the reload, so a popover change raised during it does not start a second one.
    // The reload emits changed itself, hence the early return.
    lastTrigger_ = c_.popover->sessionRefreshTrigger();
    reloadLiveSession();
    return;
  }
  Q_EMIT changed();
}

// The order matters: updateTranscript chooses its text by live_ and sessionTranscript_, so both
// are set before it, and changed comes last, when everything agrees. Without an id, or when the
// store returns no session, the bar and the sentiments are emptied and the transcript falls back
// to lastFullText_.
void LiveSessionViewModel::reloadLiveSession() {
  const auto& id = c_.transcriptState->sessionId.get();
  live_ = id ? c_.store->loadSession(*id) : std::nullopt;
  bar_.setSession(live_);
  sentiments_.setSentiments(live_ ? live_->speakerSentiments : std::map<std::string, std::string>{});
  sessionTranscript_ = live_ ? QString::fromStdString(live_->fullTranscript()) : QString();
  updateTranscript();
  Q_EMIT changed();
}

// Runs for every signal that can affect the text, even when the text stays the same. lastFullText_
// is replaced before updateTranscript reads it, and fullTextChanged comes last, so its listeners
// find transcript_ up to date.
void LiveSessionViewModel::transcriptStateTextChanged() {
  std::string text = c_.transcriptState->fullText();
  const bool differs = text != lastFullText_;
  lastFullText_ = std::move(text);
  updateTranscript();
  if (differs) Q_EMIT fullTextChanged();
}

// A live session's text wins over the transcript state's. With one loaded, a new segment changes
// lastFullText_ but not transcript_, so the chunks are not rebuilt. The signal is still emitted,
// since the pending text, the footer and the word count share it.
void LiveSessionViewModel::updateTranscript() {
  QString text = live_ ? sessionTranscript_ : QString::fromStdString(lastFullText_);
  if (text != transcript_) {
    transcript_ = std::move(text);
    chunks_.setText(transcript_);
  }
  Q_EMIT transcriptChanged();
}

// Transcribing counts as recording, so the panel keeps its recording look after listening ends
// until transcription does too.
bool LiveSessionViewModel::isRecording() const {
  return c_.transcriptState->isListening.get() || c_.transcriptState->isTranscribing.get();
}
bool LiveSessionViewModel::isProcessing() const {
  return live_ && live_->processingState == ProcessingState::processing;
}
bool LiveSessionViewModel::isCompleted() const { return live_ && live_->processingState == ProcessingState::completed; }

QString LiveSessionViewModel::statusLeft() const {
  const auto& ts = *c_.transcriptState;
  // An id outside a recording means a session is on show, so Back is offered. With both flags set,
  // listening wins: the result is "recording", although the dot is already at 0.5.
  if (!isRecording() && ts.sessionId.get()) return QStringLiteral("back");
  if (ts.isListening.get()) return QStringLiteral("recording");
  if (ts.isTranscribing.get()) return QStringLiteral("transcribing");
  return {};
}

QString LiveSessionViewModel::recordingText() const {
  // Said while the disk refuses the journal: a crash now would lose what is only in memory.
  if (c_.transcriptState->isKeptInMemoryOnly.get()) return QStringLiteral("Recording (in memory only: the disk is full)...");
  return QStringLiteral("Recording...");
}

QString LiveSessionViewModel::statusRight() const {
  if (isRecording()) return QStringLiteral("elapsed");
  if (c_.transcriptState->sessionId.get()) return QStringLiteral("menu");
  return {};
}

double LiveSessionViewModel::recordingDotOpacity() const { return c_.transcriptState->isTranscribing.get() ? 0.5 : 1.0; }

QString LiveSessionViewModel::elapsedText() const {
  return QString::fromStdString(formatElapsedTime(c_.transcriptState->elapsedTime()));
}

bool LiveSessionViewModel::screenRecordingActive() const { return screenRecorder_ && screenRecorder_->isRecording(); }
// A running recording can always be stopped.
bool LiveSessionViewModel::screenRecordingEnabled() const {
  return screenRecorder_ && (screenRecorder_->isAvailable() || screenRecorder_->isRecording());
}
QString LiveSessionViewModel::screenRecordingSymbol() const {
  return screenRecordingActive() ? QStringLiteral("video.fill") : QStringLiteral("video");
}
QString LiveSessionViewModel::screenRecordingHelp() const {
  return screenRecordingActive() ? QStringLiteral("Stop screen recording") : QStringLiteral("Start screen recording");
}

bool LiveSessionViewModel::screenshotActive() const { return screenshots_ && screenshots_->isCapturing(); }
// Capturing keeps the button enabled even if availability is lost, because toggleScreenshots
// ignores a disabled button and the capture could not be stopped.
bool LiveSessionViewModel::screenshotEnabled() const {
  return screenshots_ && (screenshots_->isAvailable() || screenshots_->isCapturing());
}
QString LiveSessionViewModel::screenshotSymbol() const {
  return screenshotActive() ? QStringLiteral("camera.fill") : QStringLiteral("camera");
}
QString LiveSessionViewModel::screenshotHelp() const {
  return screenshotActive() ? QStringLiteral("Stop screenshot capture") : QStringLiteral("Start screenshot capture");
}

bool LiveSessionViewModel::audioSavingActive() const { return c_.transcriptState->isSavingAudio.get(); }
QString LiveSessionViewModel::audioSavingSymbol() const {
  return audioSavingActive() ? QStringLiteral("mic.fill") : QStringLiteral("mic");
}
QString LiveSessionViewModel::audioSavingHelp() const {
  return audioSavingActive() ? QStringLiteral("Stop saving audio") : QStringLiteral("Save session audio");
}

namespace {
// The live panel hides its editing controls only for a summary it shows.
bool editingControlsShown(const std::optional<session::Session>& live, const MenuBarViewModel& popover) {
  if (!live || live->processingState == ProcessingState::processing) return false;
  // An empty summary counts as none: on the summary tab, a missing or "" summary keeps the
  // controls and real text hides them. On other tabs the summary does not matter.
  const bool summaryShown = popover.selectedDetailTab() == SessionDetailTab::summary && live->summary &&
                            !live->summary->empty();
  return !summaryShown;
}
}  // namespace

// "menu" implies a session id and no recording. This and showsEditingButtons differ only in
// isEditingTranscript, so they are never both true.
bool LiveSessionViewModel::showsEditButton() const {
  return statusRight() == QLatin1String("menu") && editingControlsShown(live_, *c_.popover) &&
         !c_.popover->isEditingTranscript();
}
bool LiveSessionViewModel::showsEditingButtons() const {
  return statusRight() == QLatin1String("menu") && editingControlsShown(live_, *c_.popover) &&
         c_.popover->isEditingTranscript();
}
bool LiveSessionViewModel::isSavingTranscriptEdits() const { return c_.popover->isSavingTranscriptEdits(); }

bool LiveSessionViewModel::showsProcessingRow() const { return !isRecording() && isProcessing(); }
QString LiveSessionViewModel::processingText() const {
  return live_ && live_->processingStatus ? QString::fromStdString(*live_->processingStatus)
                                          : QStringLiteral("Processing...");
}
// Excluding isProcessing keeps this row and the processing row from showing together.
bool LiveSessionViewModel::showsRegeneratingRow() const {
  return !isRecording() && live_ && c_.popover->isGeneratingAll() && !isProcessing();
}
bool LiveSessionViewModel::showsHeader() const { return !isRecording() && isCompleted(); }
QString LiveSessionViewModel::name() const { return live_ ? QString::fromStdString(live_->name) : QString(); }

// The separators are entries of their own, so a session gives five strings and no session gives an
// empty list.
QStringList LiveSessionViewModel::infoParts() const {
  if (!live_) return {};
  const auto source = audioSourceLabel(live_->audioSource);
  return {sessionDateText(live_->createdAt), QStringLiteral("-"),
          QString::fromUtf8(source.data(), static_cast<qsizetype>(source.size())), QStringLiteral("-"),
          QStringLiteral("%1 words").arg(live_->wordCount())};
}

bool LiveSessionViewModel::showsPlayer() const { return !isRecording() && live_ && live_->audioFilePath; }

QString LiveSessionViewModel::content() const {
  // Everything short of a completed session is "live", including no session at all. The selected
  // tab counts only after that, and any tab but the transcript gives "summary".
  if (isRecording() || !isCompleted()) return QStringLiteral("live");
  return c_.popover->selectedDetailTab() == SessionDetailTab::transcript ? QStringLiteral("transcript")
                                                                         : QStringLiteral("summary");
}

QString LiveSessionViewModel::pendingText() const { return QString::fromStdString(c_.transcriptState->pendingText.get()); }
bool LiveSessionViewModel::showsPendingText() const {
  return c_.transcriptState->isTranscribing.get() && !c_.transcriptState->pendingText.get().empty();
}

QString LiveSessionViewModel::summaryText() const {
  return live_ && live_->summary ? QString::fromStdString(*live_->summary) : QString();
}

QString LiveSessionViewModel::summaryError() const {
  // While Generate All runs, the previous reason is held back so it does not stand beside the
  // regenerating row.
  if (!live_ || c_.popover->isGeneratingAll()) return {};
  return QString::fromStdString(transcription::AiFailureNotes::shared().reason(live_->id));
}

// Uses the cached text, which is updated before transcriptChanged tells the view to read this
// again.
bool LiveSessionViewModel::showsFooter() const { return isRecording() && !lastFullText_.empty(); }
QString LiveSessionViewModel::wordCountText() const {
  return QStringLiteral("%1 words").arg(c_.transcriptState->wordCount());
}

// The callback receives the wanted state, not the current one: an active recording passes false.
// An unset callback makes the click do nothing.
void LiveSessionViewModel::toggleScreenRecording() {
  if (screenRecordingEnabled() && c_.onToggleScreenRecording) c_.onToggleScreenRecording(!screenRecordingActive());
}
void LiveSessionViewModel::toggleScreenshots() {
  if (screenshotEnabled() && c_.onToggleScreenshots) c_.onToggleScreenshots(!screenshotActive());
}
void LiveSessionViewModel::toggleAudioSaving() {
  if (c_.onToggleAudioSaving) c_.onToggleAudioSaving(!audioSavingActive());
}

// Copies the transcript state's text, even while the panel displays the stored session's.
void LiveSessionViewModel::copyLiveTranscript() {
  copyPlainText(*c_.services, QString::fromStdString(c_.transcriptState->fullText()));
}

void LiveSessionViewModel::close() { c_.popover->closeLivePanel(); }

}  // namespace mirel::ui::popover
