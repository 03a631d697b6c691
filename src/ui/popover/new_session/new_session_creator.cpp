/*
 * Turns a submitted sheet into a stored session and carries on even if that sheet closes
 * meanwhile. The text road stores the session first, then may ask the language model on the pool
 * and write the answers back on the main queue; the audio road waits for the import and then may
 * start a transcription. Successful roads meet in finish, directly or through an alert's OK, while
 * a failed import goes back to the sheet. Callbacks check alive_ before touching the creator, and
 * lock the weak SheetReply before talking to the sheet.
 */
#include "ui/popover/new_session/new_session_creator.h"

#include <cstdio>
#include <variant>

#include "base/main_queue.h"
#include "base/settings_store.h"
#include "base/task_pool.h"
#include "common/constants.h"
#include "common/settings_keys.h"
#include "session/audio_import_error.h"
#include "session/session_store.h"
#include "text/unicode_text.h"
#include "transcription/retranscription_services.h"
#include "transcription/transcription_service.h"

namespace mirel::ui::popover {

namespace {

// The outcomes of generation are separate types so that the main-queue callback can choose a
// different alert for each: here the model could not be asked at all.
struct Unavailable {
  std::string reason;
};
// The request was made, or its check was attempted, and ended in an exception.
struct Failed {
  std::string description;
};
using Generated = std::variant<Unavailable, Failed, transcription::MetadataGenerator::Answers>;

// Rethrows the stored exception to get at its type; anything not derived from std::exception has
// no text to offer.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace

bool TranscriptionServiceRetranscriber::isTranscribing() const { return service_.isTranscribing(); }

void TranscriptionServiceRetranscriber::retranscribe(const base::Uuid& sessionId, const std::string& modelId) {
  service_.retranscribe(sessionId, modelId);
}

NewSessionCreator::NewSessionCreator(Dependencies dependencies, QObject* parent)
    : QObject(parent), d_(std::move(dependencies)), drops_(d_.services.dropFolder) {}

NewSessionCreator::~NewSessionCreator() = default;

// A pool given in the services wins over the shared one, and the sheet submits its own work
// through this method too.
base::TaskPool& NewSessionCreator::pool() const {
  return d_.services.taskPool ? *d_.services.taskPool : base::TaskPool::shared();
}

void NewSessionCreator::print(const std::string& line) const {
  if (d_.printLine) {
    d_.printLine(line);
  } else {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
}

void NewSessionCreator::sheetOpened() {
  if (leftoversRemoved_) return;
  // Set before the removal and never reset, so later sheets skip it. Otherwise a second sheet
  // would delete a copy that a running import still reads.
  leftoversRemoved_ = true;
  drops_.removeLeftovers();
}

void NewSessionCreator::finish(const session::Session& session, const std::weak_ptr<SheetReply>& sheet) {
  // Reloaded because title, summary or tags may have been written since the caller's copy was
  // made; that copy is the fallback when the store no longer has the session.
  auto stored = d_.store->loadSession(session.id);
  if (d_.select) d_.select(stored ? *stored : session);
  // A road that outlived its sheet selects, but never closes a newer sheet.
  if (sheet.lock() && d_.closeSheet) d_.closeSheet();
}

void NewSessionCreator::createTextSession(TextRequest request, std::weak_ptr<SheetReply> sheet) {
  const std::string title = text::trimmed(request.title);
  // The session is stored before any generation starts, so a failing model cannot lose the text.
  auto session =
      d_.store->createManualSession(title.empty() ? std::nullopt : std::optional(title), request.content);
  const std::string instructions = text::trimmed(request.instructions);
  if (!instructions.empty()) d_.store->updateSummaryPromptRefinement(session.id, instructions);

  // The threshold is inclusive: 50 words qualify, 49 do not, whatever the toggles say.
  const bool enough = static_cast<std::int64_t>(text::wordCount(request.content)) >= kMinimumWords;
  const bool ai = request.llmEnabled && enough;
  // A typed title rules out a generated one even with the toggle on.
  const bool wantsTitle = title.empty() && request.autoGenerateTitle && ai;
  const bool wantsSummary = request.autoGenerateSummary && ai;
  const bool wantsTags = request.autoGenerateTags && ai;
  if (!wantsTitle && !wantsSummary && !wantsTags) {
    finish(session, sheet);
    return;
  }

  // An unknown stored value falls back to basic.
  const auto level = common::Constants::summaryDetailLevelFromRawValue(common::settings::summaryDetailLevel(*d_.settings))
                         .value_or(common::Constants::SummaryDetailLevel::basic);
  std::optional<std::string> refinement;
  if (!instructions.empty()) refinement = instructions;
  // The task captures the generator pointer and copies of its inputs, not this, since it runs on
  // the pool and the creator may be destroyed meanwhile. The generator itself must outlive the
  // task.
  auto* generator = d_.services.metadata;
  auto task = pool().submit([generator, transcript = request.content, level, refinement]() -> Generated {
    if (!generator) return Unavailable{"No language model is set up."};
    if (!generator->checkAvailability()) return Unavailable{generator->unavailableReason()};
    try {
      return generator->generateAll(transcript, level, refinement);
    } catch (...) {
      return Failed{describe(std::current_exception())};
    }
  });
  std::weak_ptr<int> alive = alive_;
  auto& queue = d_.mainQueue ? *d_.mainQueue : base::MainQueue::shared();
  // Delivered on the main queue, the thread the creator lives on, so the alive check cannot race
  // with its destruction.
  task.then(queue, [this, alive, session, sheet, wantsTitle, wantsSummary, wantsTags](base::TaskResult<Generated> r) {
    if (!alive.lock()) return;
    Generated generated = Failed{};
    try {
      generated = r.get();
    } catch (...) {
      // The task catches only what generateAll throws; an exception from the availability check
      // surfaces here and becomes Failed as well.
      generated = Failed{describe(std::current_exception())};
    }
    // The session is kept either way; the alert says why it has no AI fields.
    const auto alertThenFinish = [&](const std::string& message) {
      // With the sheet gone there is nobody to show the alert to, so the road ends at once and the
      // session is still selected.
      if (auto reply = sheet.lock(); reply && reply->alertThenFinish) {
        // OK may come much later, so the handler checks alive again instead of relying on the
        // check above.
        reply->alertThenFinish(message, [this, alive, session, sheet] {
          if (alive.lock()) finish(session, sheet);
        });
      } else {
        finish(session, sheet);
      }
    };
    if (auto* unavailable = std::get_if<Unavailable>(&generated)) {
      alertThenFinish(std::string(kUnavailableMessage) + "\n\n" + unavailable->reason);
      return;
    }
    if (auto* failed = std::get_if<Failed>(&generated)) {
      print("[NewSessionSheet] Combined generation failed: " + failed->description);
      alertThenFinish(std::string(kFailedMessage) + "\n\n" + failed->description);
      return;
    }
    const auto& answers = std::get<transcription::MetadataGenerator::Answers>(generated);
    // One request answers everything, so each answer is stored only if it was wanted, and an empty
    // one leaves the stored value alone.
    if (wantsTitle && !answers.title.empty()) d_.store->updateTitle(session.id, answers.title);
    if (wantsSummary && !answers.summary.empty()) d_.store->updateSummary(session.id, answers.summary);
    if (wantsTags && !answers.tags.empty()) d_.store->updateTags(session.id, answers.tags);
    // Sentiments follow their own setting but never cause a request: they are saved only when a
    // title, summary or tags were wanted.
    if (common::settings::autoGenerateSentiment(*d_.settings) && !answers.sentiments.empty())
      d_.store->updateSpeakerSentiments(session.id, answers.sentiments);
    finish(session, sheet);
  });
}

void NewSessionCreator::createAudioSession(AudioRequest request, std::weak_ptr<SheetReply> sheet) {
  const std::string title = text::trimmed(request.title);
  // The fallback for a file without a separate original name.
  if (request.displayName.empty()) request.displayName = request.file.filename().string();
  print("[NewSessionSheet] Creating audio import session from " + request.displayName +
        ", model: " + (request.modelId.empty() ? std::string("none") : request.modelId));
  std::weak_ptr<int> alive = alive_;
  // Captured by value so that the callback can still delete the copy after the creator, and its
  // drops_ member, have gone.
  auto drops = drops_;
  d_.store->importAudio(
      request.file, title.empty() ? std::nullopt : std::optional(title),
      [this, alive, drops, request, sheet](base::TaskResult<session::Session> result) {
        // The import may have succeeded, but without a creator nothing selects or transcribes the
        // session; only the owned copy is cleaned up.
        if (!alive.lock()) {
          if (request.ownsCopy) drops.remove(request.file);
          return;
        }
        std::optional<session::Session> session;
        std::string error;
        try {
          session = result.get();
        } catch (...) {
          error = describe(std::current_exception());
        }
        auto reply = sheet.lock();
        if (!session) {
          // No session exists on this path, so finish is not called and the sheet stays open.
          print("[NewSessionSheet] Audio import failed: " + error);
          // Inputs are kept for another try: the copy goes back to the open sheet.
          if (reply && reply->failed) {
            // Ownership of the copy passes back with this call; the sheet must keep it or delete
            // it.
            reply->failed(error, request.ownsCopy ? std::optional(request.file) : std::nullopt, request.displayName);
          } else if (request.ownsCopy) {
            drops.remove(request.file);
          }
          return;
        }
        // The import has read the file: a dropped copy is no longer needed.
        if (request.ownsCopy) drops.remove(request.file);
        const std::string instructions = text::trimmed(request.instructions);
        if (!instructions.empty()) d_.store->updateSummaryPromptRefinement(session->id, instructions);
        const std::string id = session->id.toString();
        // An empty model id is the sheet's "Don't transcribe" row.
        if (request.modelId.empty()) {
          print("[NewSessionSheet] Audio import session " + id + " created without transcription");
          finish(*session, sheet);
          return;
        }
        auto* retranscriber = d_.services.retranscriber;
        if (retranscriber && retranscriber->isTranscribing()) {
          // Starting a job here would cancel the running one.
          print("[NewSessionSheet] Audio import session " + id +
                " created without transcription: another transcription is running");
          const std::string message = "Another session is being transcribed. \"" + session->name +
                                      "\" was imported without transcription; transcribe it from the session when "
                                      "that job has finished.";
          if (reply && reply->alertThenFinish) {
            // Takes its own copy of the session because the local one is gone by the time OK is
            // pressed.
            reply->alertThenFinish(message, [this, alive, s = *session, sheet] {
              if (alive.lock()) finish(s, sheet);
            });
          } else {
            finish(*session, sheet);
          }
          return;
        }
        print("[NewSessionSheet] Starting transcription for imported session " + id + " with model " +
              request.modelId);
        // Requested before finish, so the job has been asked for by the time the session is
        // selected and the sheet closes.
        if (retranscriber) retranscriber->retranscribe(session->id, request.modelId);
        finish(*session, sheet);
      });
}

}  // namespace mirel::ui::popover
