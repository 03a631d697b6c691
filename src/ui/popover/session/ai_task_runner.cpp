/*
 * Runs language-model tasks for sessions on a task pool and stores what they generate. start()
 * lists the run under a number and raises the task's flag; the pool job turns copied input into an
 * Answer, which the main queue hands to finish() by that number. finish() takes the run off the
 * list, then either has fail() record the reason or writes the fields that userEdited() has not
 * withdrawn meanwhile. Both outcomes end by lowering the flag, which belongs to the task and not
 * to the session.
 */
#include "ui/popover/session/ai_task_runner.h"

#include <algorithm>
#include <exception>

#include "base/event_bus.h"
#include "base/logging.h"
#include "base/main_queue.h"
#include "base/task_pool.h"
#include "common/constants.h"
#include "session/session_store.h"
#include "transcription/ai_failure_notes.h"
#include "transcription/notification_service.h"

namespace mirel::ui::popover {

namespace {

struct Texts {
  const char* unavailable;
  const char* failed;
  const char* noticeTitle;
};
// Indexed by the numeric value of AiTask, so the rows must keep the order of its enumerators, and
// a new task needs a row here. The second text has one %s, which finish() fills with the error.
constexpr Texts kTexts[] = {
    {"LLM not available for title generation", "Title generation failed: %s", "Title Generation Failed"},
    {"LLM not available for summary generation", "Summary generation failed: %s", "Summary Generation Failed"},
    {"LLM not available for tag generation", "Tag generation failed: %s", "Tag Generation Failed"},
    {"LLM not available for sentiment generation", "Sentiment generation failed: %s", "Sentiment Analysis Failed"},
    {"LLM not available for combined generation", "Combined generation failed: %s", "AI Generation Failed"},
};

std::size_t indexOf(AiTask task) { return static_cast<std::size_t>(task); }

// The fields a task may write, used as the starting value of a run's owned set.
std::set<AiField> fieldsOf(AiTask task) {
  switch (task) {
    case AiTask::title: return {AiField::title};
    case AiTask::summary: return {AiField::summary};
    case AiTask::tags: return {AiField::tags};
    case AiTask::sentiment: return {AiField::sentiment};
    case AiTask::all: break;
  }
  return {AiField::title, AiField::summary, AiField::tags, AiField::sentiment};
}

const char* fieldName(AiField field) {
  switch (field) {
    case AiField::title: return "title";
    case AiField::summary: return "summary";
    case AiField::tags: return "tags";
    case AiField::sentiment: break;
  }
  return "sentiments";
}

const base::Logger& logger() {
  static const base::Logger log("MenuBarView");
  return log;
}

}  // namespace

// Carries a job's outcome from the pool to the main queue. The status starts as unavailable, so
// the early returns in the job only have to fill in error.
struct AiTaskRunner::Answer {
  enum class Status { unavailable, failed, answered } status = Status::unavailable;
  std::string error;
  llm::CombinedResult result;  // the members the task asked for
};

AiTaskRunner::AiTaskRunner(Dependencies dependencies, QObject* parent) : QObject(parent), d_(std::move(dependencies)) {}

AiTaskRunner::~AiTaskRunner() = default;

bool AiTaskRunner::isGenerating(AiTask task) const { return flags_[indexOf(task)]; }

void AiTaskRunner::setGenerating(AiTask task, bool generating) {
  // An unchanged flag emits nothing, so changed() always means a real switch.
  if (flags_[indexOf(task)] == generating) return;
  flags_[indexOf(task)] = generating;
  Q_EMIT changed();
}

bool AiTaskRunner::start(AiTask task, const session::Session& session, Level level) {
  // The flag covers all sessions: while a title is generated for one session, a title for another
  // is refused. A title and a combined run have separate flags and can overlap.
  if (isGenerating(task)) return false;
  // A retry forgets the old failure first, so failure() returns an empty string while the new run
  // is under way.
  failures_.erase({static_cast<int>(task), session.id.toString()});
  const std::uint64_t number = nextNumber_++;
  // Listed before setGenerating() emits changed(), so a slot that calls userEdited() already finds
  // the run.
  running_.push_back({number, task, session.id, fieldsOf(task), {}});
  setGenerating(task, true);

  // The task works on the session as it was when the control was used.
  std::string transcript = session.fullTranscript();
  std::optional<std::string> refinement = session.summaryPromptRefinement;
  auto service = d_.service;
  base::TaskPool& pool = d_.pool ? *d_.pool : base::TaskPool::shared();
  // The job does not capture this; it works on its own copies and leaves the runner's members to
  // the main queue.
  auto handle = pool.submit([service, task, transcript = std::move(transcript), refinement = std::move(refinement),
                             level](std::stop_token stop) {
    Answer answer;
    if (!service) {
      answer.error = "No language model is set up.";
      return answer;
    }
    // Outside the try below, so an exception here is not made into an Answer by the job; the catch
    // around result.get() deals with one that the result rethrows.
    if (!service->checkAvailability(stop)) {
      answer.error = service->unavailableReason();
      return answer;
    }
    try {
      auto& r = answer.result;
      // A single task fills only its own member. The others stay empty, which finish() reads as
      // nothing to write.
      switch (task) {
        case AiTask::title: r.title = service->generateTitle(transcript, stop); break;
        case AiTask::summary: r.summary = service->generateSummary(transcript, level, refinement, stop); break;
        case AiTask::tags: r.tags = service->generateTags(transcript, stop); break;
        case AiTask::sentiment: r.sentiment = service->generateSentiment(transcript, stop); break;
        case AiTask::all: r = service->generateAll(transcript, level, refinement, stop); break;
      }
      answer.status = Answer::Status::answered;
    } catch (const std::exception& e) {
      answer.status = Answer::Status::failed;
      answer.error = e.what();
    } catch (...) {
      answer.status = Answer::Status::failed;
      answer.error = "Unknown error";
    }
    return answer;
  });
  std::weak_ptr<int> alive = alive_;
  handle.then(*d_.mainQueue, [this, alive, number](base::TaskResult<Answer> result) {
    // The weak pointer expires when the runner lets go of alive_, so this must not be touched
    // before the check.
    if (!alive.lock()) return;
    Answer answer;
    try {
      answer = result.get();
    } catch (const std::exception& e) {
      answer.status = Answer::Status::failed;
      answer.error = e.what();
    }
    finish(number, std::move(answer));
  });
  return true;
}

AiTaskRunner::Running* AiTaskRunner::running(std::uint64_t number) {
  auto it = std::find_if(running_.begin(), running_.end(), [&](const Running& r) { return r.number == number; });
  return it == running_.end() ? nullptr : &*it;
}

// An empty string means no failure is recorded; fail() replaces an empty reason with a sentence,
// so the two cannot be confused.
std::string AiTaskRunner::failure(AiTask task, const base::Uuid& sessionId) const {
  auto it = failures_.find({static_cast<int>(task), sessionId.toString()});
  return it == failures_.end() ? std::string() : it->second;
}

void AiTaskRunner::fail(const Running& r, const std::string& reason) {
  const std::string text = reason.empty() ? std::string("The language model gave no reason.") : reason;
  failures_[{static_cast<int>(r.task), r.sessionId.toString()}] = text;
  if (r.task == AiTask::summary || r.task == AiTask::all) transcription::AiFailureNotes::shared().record(r.sessionId, text);
  const char* title = kTexts[indexOf(r.task)].noticeTitle;
  // The same failure again (each Save while offline) is not said again: the
  // view keeps showing it, and the notice returns once the cause changes.
  std::string notice = std::string(title) + '\n' + text;
  // Compares title and reason but not the session. If a title fails with "timeout" in one session
  // and then in another, the second is recorded without a notice. A summary failing with "timeout"
  // has a different title, so it is announced and becomes the new lastNotice_.
  if (lastNotice_ == notice) {
    logger().info("Not repeating the notice \"%s\": its cause has not changed", std::string(title));
    setGenerating(r.task, false);
    return;
  }
  lastNotice_ = std::move(notice);
  // A supplied notify callback takes the place of the shared service. With neither present the
  // failure is still recorded, just not announced.
  if (d_.notify) {
    d_.notify(title, text);
  } else if (auto* notices = transcription::NotificationService::shared()) {
    notices->showNotification(title, text);
  }
  // Comes last because it emits changed(): listeners that then ask failure() find the new text.
  setGenerating(r.task, false);
}

void AiTaskRunner::userEdited(const base::Uuid& sessionId, AiField field) {
  for (auto& r : running_) {
    // erase() returns 0 for a field the run does not own, so such an edit leaves no mark. Editing
    // the title during a combined run moves title from owned to skipped, and the other three
    // fields are still written.
    if (r.sessionId != sessionId || !r.owned.erase(field)) continue;
    r.skipped.insert(field);
  }
}

void AiTaskRunner::finish(std::uint64_t number, Answer answer) {
  Running* found = running(number);
  if (!found) return;
  // Copied because the erase below shifts later entries, after which found no longer points at
  // this run.
  const Running r = *found;
  // The pointer difference is the index: for the third entry it is 2, giving begin() + 2.
  running_.erase(running_.begin() + (found - running_.data()));
  const Texts& texts = kTexts[indexOf(r.task)];

  if (answer.status == Answer::Status::unavailable) {
    logger().error(texts.unavailable);
    fail(r, answer.error);
    return;
  }
  if (answer.status == Answer::Status::failed) {
    logger().error(texts.failed, answer.error);
    fail(r, answer.error);
    return;
  }

  // A success of any task resets this, so the same failure afterwards is announced again.
  lastNotice_.clear();
  if (r.task == AiTask::summary || r.task == AiTask::all) transcription::AiFailureNotes::shared().clear(r.sessionId);
  const auto& result = answer.result;
  const std::string id = r.sessionId.toString();
  auto& store = *d_.store;
  bool wrote = false;
  // Each field into the session as it is now; a field the user edited since
  // the start keeps the user's value.
  const auto write = [&](AiField field, bool present, const std::function<void()>& update) {
    // Tested first, so the log speaks of a kept value only when there was a generated one to drop.
    if (!present) return;
    if (r.skipped.contains(field)) {
      logger().info("Kept the user's %s for session %s: the generated %s was not written", fieldName(field), id,
                    fieldName(field));
      return;
    }
    if (!r.owned.contains(field)) return;
    update();
    wrote = true;
  };
  write(AiField::title, !result.title.empty(), [&] { store.updateTitle(r.sessionId, result.title); });
  write(AiField::summary, !result.summary.empty(), [&] { store.updateSummary(r.sessionId, result.summary); });
  write(AiField::tags, !result.tags.empty(), [&] { store.updateTags(r.sessionId, result.tags); });
  write(AiField::sentiment, !result.sentiment.empty(),
        [&] { store.updateSpeakerSentiments(r.sessionId, result.sentiment); });

  if (r.task == AiTask::all) {
    // Always read again and told, also when nothing was written.
    if (auto reloaded = store.loadSession(r.sessionId); reloaded && d_.sessionReloaded) d_.sessionReloaded(*reloaded);
    // Lowered before the post, so a subscriber that reacts at once already sees the task as
    // finished.
    setGenerating(r.task, false);
    if (d_.bus) d_.bus->post(common::Constants::sessionDidUpdate, r.sessionId);
    return;
  }
  // A single task that wrote nothing, because its result was empty or the user edited the field,
  // skips the reload and only lowers its flag.
  if (wrote) {
    if (auto reloaded = store.loadSession(r.sessionId); reloaded && d_.sessionReloaded) d_.sessionReloaded(*reloaded);
  }
  setGenerating(r.task, false);
}

}  // namespace mirel::ui::popover
