/*
 * Derives what the detail panel shows from the popover's selected session. refresh() runs on
 * changes of the popover or the catalogue and renews the copied texts, the information line, the
 * playback bar and the sentiments. The other getters read the popover and the services afresh at
 * each call, so the changed signal alone is enough to bring them up to date. User commands go back
 * to the popover, the store, the player or the clipboard helper.
 */
#include "ui/popover/session/session_detail_view_model.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

#include "session/session_store.h"
#include "ui/popover/menu_bar_view_model.h"
#include "ui/popover/model_catalogue.h"
#include "ui/popover/session/ai_task_runner.h"
#include "ui/popover/session/retranscription_status.h"
#include "ui/popover/session/session_format.h"

namespace mirel::ui::popover {

namespace {
using ProcessingState = session::Session::ProcessingState;

QString fromStd(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
}  // namespace

QString sessionDateText(session::Date date) {
  const QDateTime time = QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
  const QLocale locale;
  // The short time without its seconds, which some locales' short format carries.
  QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
  // Turns "HH:mm:ss" into "HH:mm" and "h:mm:ss AP" into "h:mm AP"; the dot covers locales that
  // write "HH.mm.ss".
  timeFormat.remove(QRegularExpression(QStringLiteral("[:.]ss?")));
  return locale.toString(time.date(), QLocale::ShortFormat) + QStringLiteral(", ") +
         locale.toString(time.time(), timeFormat);
}

// The player, popover, catalogue and services are used here without a test, so the context must
// have them set; only the re-transcription service may be null.
SessionDetailViewModel::SessionDetailViewModel(Context context, QObject* parent)
    : QObject(parent), c_(context), bar_(*context.player) {
  connect(c_.popover, &MenuBarViewModel::changed, this, [this] { refresh(); });
  // Progress is read on demand and not copied, so the signal is passed on without a refresh.
  if (c_.services->retranscription)
    connections_.emplace_back(c_.services->retranscription->changed.connect([this] { Q_EMIT changed(); }));
  connections_.emplace_back(c_.catalogue->changed.connect([this] { refresh(); }));
  // Fills the texts at once for a session that is already selected, without waiting for the first
  // signal.
  refresh();
}

SessionDetailViewModel::~SessionDetailViewModel() = default;

const std::optional<session::Session>& SessionDetailViewModel::session() const { return c_.popover->selectedSession(); }

// Without a session every copied value becomes empty, so nothing of the previous one stays on
// show. All fields are set before their signals go out.
void SessionDetailViewModel::refresh() {
  const auto& s = session();
  bar_.setSession(s);
  sentiments_.setSentiments(s ? s->speakerSentiments : std::map<std::string, std::string>{});
  QStringList parts;
  QString transcript, summary;
  if (s) {
    parts << sessionDateText(s->createdAt) << QStringLiteral("•") << fromStd(audioSourceLabel(s->audioSource));
    if (s->transcriptionModel) {
      // A model the catalogue does not list is left out of the line, together with its bullet.
      for (const auto& model : c_.catalogue->models()) {
        if (model.id != *s->transcriptionModel) continue;
        parts << QStringLiteral("•") << QString::fromStdString(model.name);
        break;
      }
    }
    parts << QStringLiteral("•") << QStringLiteral("%1 words").arg(s->wordCount());
    transcript = QString::fromStdString(s->fullTranscript());
    summary = QString::fromStdString(s->summary.value_or(std::string()));
  }
  infoParts_ = std::move(parts);
  // The popover changes for many reasons, so the long texts are announced only when they differ;
  // otherwise views bound to them would read them again each time.
  if (transcript != transcript_ || summary != summary_) {
    transcript_ = std::move(transcript);
    summary_ = std::move(summary);
    Q_EMIT textChanged();
  }
  Q_EMIT changed();
}

QString SessionDetailViewModel::name() const { return session() ? QString::fromStdString(session()->name) : QString(); }

bool SessionDetailViewModel::isEditingName() const { return c_.popover->isEditingSessionName(); }

// This comes from the state saved in the session, whereas isRetranscribing asks the running
// service; either one brings up the processing row.
bool SessionDetailViewModel::isProcessing() const {
  return session() && session()->processingState == ProcessingState::processing;
}

bool SessionDetailViewModel::isRetranscribing() const {
  return session() && c_.services->retranscription && c_.services->retranscription->isTranscribing(session()->id);
}

bool SessionDetailViewModel::showsProcessingRow() const { return isProcessing() || isRetranscribing(); }

QString SessionDetailViewModel::processingText() const {
  // A running re-transcription takes precedence over the status stored in the session. Each source
  // has its own fallback text when it has no status to give.
  if (isRetranscribing()) {
    const auto status = c_.services->retranscription->progressStatus();
    return status ? QString::fromStdString(*status) : QStringLiteral("Transcribing...");
  }
  if (session() && session()->processingStatus) return QString::fromStdString(*session()->processingStatus);
  return QStringLiteral("Processing...");
}

bool SessionDetailViewModel::showsCancelTranscription() const { return isRetranscribing(); }

// Hidden while the session is being processed, so this row does not appear for a session whose
// stored state is still processing.
bool SessionDetailViewModel::showsRegeneratingRow() const {
  return session() && !isProcessing() && c_.popover->isGeneratingAll();
}

bool SessionDetailViewModel::showsPlaybackBar() const { return session() && session()->audioFilePath.has_value(); }

bool SessionDetailViewModel::showsSummaryTab() const {
  return session() && !isProcessing() && c_.popover->selectedDetailTab() == SessionDetailTab::summary;
}

bool SessionDetailViewModel::showsEditingButtons() const {
  return session() && !isProcessing() && c_.popover->selectedDetailTab() == SessionDetailTab::transcript &&
         c_.popover->isEditingTranscript();
}

// Differs from showsEditingButtons only in the editing flag, so the two are never shown together.
bool SessionDetailViewModel::showsEditButton() const {
  return session() && !isProcessing() && c_.popover->selectedDetailTab() == SessionDetailTab::transcript &&
         !c_.popover->isEditingTranscript();
}

bool SessionDetailViewModel::isSavingTranscriptEdits() const { return c_.popover->isSavingTranscriptEdits(); }

// Unlike the tab and edit conditions, copying does not depend on the processing state, only on
// there being text.
bool SessionDetailViewModel::showsCopySummary() const {
  return session() && c_.popover->selectedDetailTab() == SessionDetailTab::summary && !summary_.isEmpty();
}

bool SessionDetailViewModel::showsCopyTranscript() const {
  return session() && c_.popover->selectedDetailTab() == SessionDetailTab::transcript &&
         !c_.popover->isEditingTranscript() && !transcript_.isEmpty();
}

// Edits are dropped while the session is still selected, and the tab is reset last so the next
// session opens on its transcript.
void SessionDetailViewModel::close() {
  c_.player->stop();
  c_.popover->cancelTranscriptEditing();
  c_.popover->clearSelectedSession();
  c_.popover->setSelectedDetailTab(SessionDetailTab::transcript);
}

void SessionDetailViewModel::cancelTranscription() {
  if (c_.services->retranscription) c_.services->retranscription->cancelTranscription();
}

void SessionDetailViewModel::copySummary() {
  if (!summary_.isEmpty()) copyPlainText(*c_.services, summary_);
}

void SessionDetailViewModel::copyTranscript() {
  if (!transcript_.isEmpty()) copyPlainText(*c_.services, transcript_);
}

void SessionDetailViewModel::saveSessionName() {
  // The id and the name are read before the editor closes, so they do not depend on what closing
  // does to the editor's state.
  const auto id = c_.popover->editingSessionNameId();
  const std::string name = c_.popover->editedSessionName().toStdString();
  c_.popover->setEditingSessionName(false);
  if (!id) return;
  c_.store->renameSession(*id, name);
  // A title still being generated for it must not replace the user's name.
  c_.popover->aiTasks()->userEdited(*id, AiField::title);
  // Reads the renamed session back so the popover shows what was stored. It replaces the selection
  // only if that session is still the one shown, as the editor may belong to another.
  auto reloaded = c_.store->loadSession(*id);
  if (reloaded && session() && session()->id == *id) c_.popover->setSelectedSession(std::move(reloaded));
}

}  // namespace mirel::ui::popover
