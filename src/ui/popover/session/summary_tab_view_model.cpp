/*
 * Answers the view's questions from the session selected in MenuBarViewModel at the moment of the
 * call; the object itself keeps the draft text, the open flag and the id of the session they
 * belong to. A single changed signal covers the properties that can vary, so bindings read them
 * again after a change in the popover. Typing alters the draft alone. Saving or clearing writes to
 * the SessionStore, loads the session back and hands it to the popover, whose copy is what
 * stored() reads.
 */
#include "ui/popover/session/summary_tab_view_model.h"

#include "transcription/ai_failure_notes.h"

#include "session/session_store.h"
#include "ui/popover/menu_bar_view_model.h"
#include "ui/popover/session/ai_task_runner.h"
#include "ui/popover/session/session_menu.h"
#include "ui/shared/settings_opener.h"

namespace mirel::ui::popover {

SummaryTabViewModel::SummaryTabViewModel(Context context, QObject* parent) : QObject(parent), c_(context) {
  connect(c_.popover, &MenuBarViewModel::changed, this, [this] { followPopover(); });
  const auto& s = c_.popover->selectedSession();
  shownId_ = s ? std::optional(s->id) : std::nullopt;
  text_ = stored();
}

SummaryTabViewModel::~SummaryTabViewModel() = default;

// Runs on every change of the popover, so the draft is replaced only when the id differs: an
// update to the same session must not wipe text being typed. The signal goes out even when the id
// is the same, because the other getters read the popover directly.
void SummaryTabViewModel::followPopover() {
  const auto& s = c_.popover->selectedSession();
  const std::optional<base::Uuid> id = s ? std::optional(s->id) : std::nullopt;
  if (id != shownId_) {
    // Another session: its own instructions, the group closed.
    shownId_ = id;
    text_ = stored();
    expanded_ = false;
  }
  Q_EMIT changed();
}

QString SummaryTabViewModel::stored() const {
  const auto& s = c_.popover->selectedSession();
  return s && s->summaryPromptRefinement ? QString::fromStdString(*s->summaryPromptRefinement) : QString();
}

QString SummaryTabViewModel::section() const {
  const auto& s = c_.popover->selectedSession();
  if (s && s->summary && !s->summary->empty()) return QStringLiteral("summary");
  return c_.popover->llmEnabled() ? QStringLiteral("placeholder") : QStringLiteral("disabled");
}

bool SummaryTabViewModel::showsInstructions() const {
  return c_.popover->llmEnabled() && c_.popover->selectedSession().has_value();
}

bool SummaryTabViewModel::showsSentiments() const {
  const auto& s = c_.popover->selectedSession();
  return s && !s->speakerSentiments.empty();
}

QString SummaryTabViewModel::summaryText() const {
  const auto& s = c_.popover->selectedSession();
  return s && s->summary ? QString::fromStdString(*s->summary) : QString();
}

bool SummaryTabViewModel::isTooShort() const {
  const auto& s = c_.popover->selectedSession();
  return !s || s->wordCount() < kMinimumAiWords;
}

QString SummaryTabViewModel::tooShortText() {
  return QStringLiteral("Transcript too short (minimum %1 words)").arg(kMinimumAiWords);
}

bool SummaryTabViewModel::isGeneratingSummary() const { return c_.popover->aiTasks()->isGeneratingSummary(); }

// Takes the first reason found, in this order: the summary task, the run of all tasks, the shared
// notes. It is empty while a summary is being generated, so an old failure does not stand beside a
// running attempt.
QString SummaryTabViewModel::summaryError() const {
  const auto& s = c_.popover->selectedSession();
  if (!s || isGeneratingSummary()) return {};
  const AiTaskRunner& tasks = *c_.popover->aiTasks();
  std::string reason = tasks.failure(AiTask::summary, s->id);
  if (reason.empty()) reason = tasks.failure(AiTask::all, s->id);
  // A failure after the recording, or before the popover was last shown.
  if (reason.empty()) reason = transcription::AiFailureNotes::shared().reason(s->id);
  return QString::fromStdString(reason);
}

void SummaryTabViewModel::setInstructionsText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  Q_EMIT changed();
}

void SummaryTabViewModel::setInstructionsExpanded(bool expanded) {
  if (expanded == expanded_) return;
  expanded_ = expanded;
  Q_EMIT changed();
}

bool SummaryTabViewModel::showsSave() const { return text_ != stored(); }
bool SummaryTabViewModel::showsClear() const { return !text_.trimmed().isEmpty(); }
bool SummaryTabViewModel::showsCheckMark() const { return !stored().isEmpty(); }

void SummaryTabViewModel::generateSummary() {
  const auto& s = c_.popover->selectedSession();
  if (!s || s->wordCount() < kMinimumAiWords) return;
  c_.popover->aiTasks()->start(AiTask::summary, *s);
}

void SummaryTabViewModel::loadInstructions() {
  text_ = stored();
  Q_EMIT changed();
}

// A draft of white space alone counts as no instructions: it trims to an empty string and is
// stored as nullopt.
void SummaryTabViewModel::saveInstructions() {
  const std::string trimmed = text_.trimmed().toStdString();
  storeAndReload(trimmed.empty() ? std::nullopt : std::optional(trimmed));
}

void SummaryTabViewModel::clearInstructions() {
  text_.clear();
  storeAndReload(std::nullopt);
}

void SummaryTabViewModel::storeAndReload(std::optional<std::string> text) {
  const auto& s = c_.popover->selectedSession();
  if (!s) return;
  // Copied first, since setSelectedSession below replaces the selection that s was read from.
  const base::Uuid id = s->id;
  c_.store->updateSummaryPromptRefinement(id, std::move(text));
  // The popover must hold the reloaded session before changed is emitted, or showsSave and
  // showsCheckMark would compare with the text from before the write.
  if (auto reloaded = c_.store->loadSession(id)) c_.popover->setSelectedSession(std::move(reloaded));
  Q_EMIT changed();
}

void SummaryTabViewModel::openAISettings() {
  if (c_.settingsOpener) c_.settingsOpener->open("ai");
}

}  // namespace mirel::ui::popover
