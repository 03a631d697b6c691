/*
 * Builds the menu for one session and carries out the chosen entry. facts() gathers the state of
 * the popover, the AI tasks, the store and the model catalogue; build() makes the items from it
 * and records the session and the actions on offer. trigger() accepts only actions from that
 * record, so the items must be built first. A re-transcription that needs a warning waits in
 * pendingRetranscription_ until it is confirmed or cancelled.
 */
#include "ui/popover/session/session_actions_menu.h"

#include <QUrl>
#include <QVariantMap>

#include "base/logging.h"
#include "session/session_store.h"
#include "session/transcript_state.h"
#include "ui/popover/menu_bar_view_model.h"
#include "ui/popover/model_catalogue.h"
#include "ui/popover/session/ai_task_runner.h"
#include "ui/popover/session/retranscription_status.h"
#include "ui/popover/session/session_media.h"
#include "ui/shared/url_opener.h"

namespace mirel::ui::popover {

namespace {

namespace fs = std::filesystem;
using Level = common::Constants::SummaryDetailLevel;

const base::Logger& logger() {
  static const base::Logger log("MenuBarView");
  return log;
}

QString fromStd(const std::string& s) { return QString::fromStdString(s); }

// Converts the items for QML, calling itself for each submenu. A hidden item is dropped together
// with its whole submenu.
QVariantList toVariant(const std::vector<SessionMenuItem>& items) {
  QVariantList list;
  for (const auto& item : items) {
    if (!item.shown) continue;
    const char* kind = item.kind == SessionMenuItem::Kind::divider   ? "divider"
                       : item.kind == SessionMenuItem::Kind::submenu ? "submenu"
                                                                     : "button";
    list.append(QVariantMap{{QStringLiteral("kind"), QString::fromLatin1(kind)},
                            {QStringLiteral("action"), fromStd(item.action)},
                            {QStringLiteral("label"), fromStd(item.label)},
                            {QStringLiteral("symbol"), fromStd(item.symbol)},
                            {QStringLiteral("enabled"), item.enabled},
                            {QStringLiteral("checked"), item.checked},
                            {QStringLiteral("destructive"), item.destructive},
                            {QStringLiteral("submenu"), toVariant(item.submenu)}});
  }
  return list;
}

// Gathers the actions a user can really choose. A hidden or disabled submenu hides its children
// here too, even if they are enabled themselves, while an item without an action adds only its
// children.
void collectActions(const std::vector<SessionMenuItem>& items, std::set<std::string>& into) {
  for (const auto& item : items) {
    if (!item.shown || !item.enabled) continue;
    if (!item.action.empty()) into.insert(item.action);
    collectActions(item.submenu, into);
  }
}

}  // namespace

SessionActionsMenu::SessionActionsMenu(Context context, QObject* parent) : QObject(parent), c_(std::move(context)) {
  // Passing the signal on lets bindings read items again, which runs build() and so renews the
  // recorded session and actions.
  connect(c_.popover, &MenuBarViewModel::changed, this, [this] { Q_EMIT changed(); });
}

SessionActionsMenu::~SessionActionsMenu() = default;

SessionMenuFacts SessionActionsMenu::facts() {
  SessionMenuFacts f;
  f.live = c_.live;
  if (c_.live) {
    // The live id is kept even when the store has no session for it. Deleting then still works,
    // because deleteSession needs only the id, while f.session stays empty.
    builtId_ = c_.transcriptState->sessionId.get();
    f.session = builtId_ ? c_.store->loadSession(*builtId_) : std::nullopt;
  } else {
    f.session = c_.popover->selectedSession();
    builtId_ = f.session ? std::optional(f.session->id) : std::nullopt;
  }
  f.llmEnabled = c_.popover->llmEnabled();
  const AiTaskRunner& tasks = *c_.popover->aiTasks();
  f.generatingTitle = tasks.isGeneratingTitle();
  f.generatingSummary = tasks.isGeneratingSummary();
  f.generatingTags = tasks.isGeneratingTags();
  f.generatingSentiment = tasks.isGeneratingSentiment();
  f.generatingAll = tasks.isGeneratingAll();
  const auto* retranscription = c_.services->retranscription;
  f.anyRetranscription = retranscription && retranscription->isTranscribingAny();
  // Without a job runner nothing can be transcribed again.
  if (retranscription) {
    for (const auto& row : c_.catalogue->transcriptionModels()) f.models.push_back({row.id, row.name});
  }
  if (f.session) {
    const auto media = sessionMedia(*f.session, c_.store->sessionsDirectory(), [this](const std::string& path) {
      // insert reports true only the first time a path is seen, so a refused path is logged once
      // per menu object and not at each build.
      if (refusedPaths_.insert(path).second)
        logger().error("Refused a media path outside the session folder: %s", path);
    });
    f.video = media.video;
    f.screenshots = media.screenshots;
  }
  return f;
}

std::vector<SessionMenuItem> SessionActionsMenu::build() {
  const SessionMenuFacts f = facts();
  // The session and the offered actions are replaced together, so trigger() acts on the same state
  // the items were made from.
  built_ = f.session;
  auto items = buildSessionMenu(f);
  offered_.clear();
  collectActions(items, offered_);
  return items;
}

QVariantList SessionActionsMenu::items() { return toVariant(build()); }

void SessionActionsMenu::trigger(const QString& chosen) {
  const std::string action = chosen.toStdString();
  // offered_ is empty until the first build, so nothing can be triggered before then.
  if (!offered_.contains(action)) return;
  if (action == "copy") {
    // The live menu copies the transcript as it stands now, which may have grown since the build;
    // the stored menu copies the text of the session it was built from.
    const std::string text = c_.live ? c_.transcriptState->fullText() : (built_ ? built_->fullTranscript() : "");
    copyPlainText(*c_.services, QString::fromStdString(text));
    return;
  }
  // Handled before the check of built_, since a live session may have an id but no stored session
  // yet.
  if (action == "delete") {
    deleteSession();
    return;
  }
  if (!built_) return;
  // A copy, so the actions below keep the same session even if the menu is rebuilt and built_
  // replaced while they run.
  const session::Session s = *built_;
  if (action == "openVideosFolder" || action == "openVideo" || action == "openScreenshots") {
    openMedia(action);
  } else if (action == "rename") {
    c_.popover->beginRenaming(s);
  } else if (action.starts_with("transcribe:")) {
    if (!c_.services->retranscription) return;
    // The model's id is whatever follows the prefix: "transcribe:abc" gives "abc".
    const std::string modelId = action.substr(std::string_view("transcribe:").size());
    // The stored session as it is now: the menu's copy may predate an edit.
    const session::Session current = c_.store->loadSession(s.id).value_or(s);
    // The id stands in for the name if the catalogue no longer lists the model.
    std::string modelName = modelId;
    for (const auto& row : c_.catalogue->transcriptionModels()) {
      if (row.id == modelId) modelName = row.name;
    }
    // With a warning nothing starts yet: the request is parked, replacing one already waiting, and
    // confirmRetranscription picks it up.
    if (auto warning = retranscriptionWarning(current, modelName, c_.popover->llmEnabled())) {
      pendingRetranscription_ = PendingRetranscription{s.id, modelId, std::move(*warning)};
      Q_EMIT retranscriptionConfirmationChanged();
      return;
    }
    startRetranscription(s.id, modelId);
  } else {
    // The names are distinct, so at most one of these lines runs, and an action that matches none
    // does nothing.
    AiTaskRunner& tasks = *c_.popover->aiTasks();
    if (action == "generateAll:basic") tasks.startGenerateAll(s, Level::basic);
    if (action == "generateAll:detailed") tasks.startGenerateAll(s, Level::detailed);
    if (action == "title") tasks.start(AiTask::title, s);
    if (action == "summary:basic") tasks.start(AiTask::summary, s, Level::basic);
    if (action == "summary:detailed") tasks.start(AiTask::summary, s, Level::detailed);
    if (action == "tags") tasks.start(AiTask::tags, s);
    if (action == "sentiment") tasks.start(AiTask::sentiment, s);
  }
}

// Callers must have checked that the re-transcription service is set, as it is used here without a
// test.
void SessionActionsMenu::startRetranscription(const base::Uuid& id, const std::string& modelId) {
  c_.services->retranscription->retranscribe(id, modelId);
  c_.popover->startProcessingRefreshTimer(id);
}

QString SessionActionsMenu::retranscriptionMessage() const {
  return pendingRetranscription_ ? QString::fromStdString(pendingRetranscription_->message) : QString();
}

void SessionActionsMenu::confirmRetranscription() {
  if (!pendingRetranscription_) return;
  // Moving the value out leaves the optional engaged, so it is reset explicitly. That happens
  // before the signal, so listeners already see that no question is open.
  const PendingRetranscription pending = std::move(*pendingRetranscription_);
  pendingRetranscription_.reset();
  Q_EMIT retranscriptionConfirmationChanged();
  // The session may have been deleted while the question was open, so the store is asked again
  // before the job starts.
  if (c_.services->retranscription && c_.store->loadSession(pending.sessionId)) {
    startRetranscription(pending.sessionId, pending.modelId);
  }
}

void SessionActionsMenu::cancelRetranscription() {
  if (!pendingRetranscription_) return;
  pendingRetranscription_.reset();
  Q_EMIT retranscriptionConfirmationChanged();
}

// Relies on trigger() having checked built_. The action picks which stored path is used; a missing
// path or sessions directory ends the call silently.
void SessionActionsMenu::openMedia(const std::string& action) {
  const session::Session& s = *built_;
  const auto folder = c_.store->sessionsDirectory();
  const std::optional<std::string>& stored = action == "openVideosFolder" ? s.videoFolderPath
                                             : action == "openVideo"      ? s.videoFilePath
                                                                          : s.screenshotFolderPath;
  if (!stored || !folder) return;
  const auto path = confinedPath(*folder / s.id.toString(), *stored);
  std::error_code ec;
  // The kind on disk must match the action: a regular file for the video, a directory for the
  // other two. With the error code passed in, a file system error counts as a mismatch and does
  // not throw.
  const bool fits = path && (action == "openVideo" ? fs::is_regular_file(*path, ec) : fs::is_directory(*path, ec));
  if (!fits) {
    logger().error("Not opening %s: not a %s inside the session folder", *stored,
                   action == "openVideo" ? "movie" : "folder");
    return;
  }
  static shared::DesktopUrlOpener desktop;
  shared::UrlOpener& opener = c_.urlOpener ? *c_.urlOpener : desktop;
  opener.openUrl(QUrl::fromLocalFile(QString::fromStdString(path->string())));
}

void SessionActionsMenu::deleteSession() {
  if (!builtId_) return;
  // The callbacks run later, after the user has answered, so they capture the id by value:
  // builtId_ may name another session by then.
  const base::Uuid id = *builtId_;
  const std::string name = built_ ? built_->name : std::string();
  auto* retranscription = c_.services->retranscription;
  // A job on the session is cancelled before its files go.
  auto before = [retranscription, id] {
    if (retranscription && retranscription->isTranscribing(id)) retranscription->cancelTranscription();
  };
  MenuBarViewModel* popover = c_.popover;
  std::function<void()> after;
  if (c_.live) {
    after = [popover] { popover->closeLivePanel(); };
  } else {
    // The user may have opened another session meanwhile, so the selection is cleared only if it
    // is still the deleted one.
    after = [popover, id] {
      if (popover->selectedSession() && popover->selectedSession()->id == id) popover->clearSelectedSession();
    };
  }
  c_.popover->browser()->requestSessionDeletion(id, name, std::move(before), std::move(after));
}

}  // namespace mirel::ui::popover
