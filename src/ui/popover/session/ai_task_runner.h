#pragma once
// The popover's five AI tasks (title, summary, tags, sentiment, all four):
// one busy flag per kind, not per session. A start does nothing while its
// flag is set; otherwise the flag is set and the task waits for the
// language-model service on the task pool. Its end runs in one main-queue
// step: the session is read again, the non-empty results of the fields the
// task still owns are written, the flag clears, and the popover hears of it.
//
// A finishing task never changes the selection: it writes into the session
// it was started for, and the popover replaces its shown copy only when that
// session is shown. A user edit of a field (a rename, a tag removed from all
// sessions) takes that field away from every task still out for the
// session, so a late answer never overwrites it.
//
// A task that fails says so once as a notice (its reason: no model, no
// server, a time-out, a bad answer) and keeps the reason for the session
// until the same kind starts again for it, for the view to show.
//
// Main thread only; the runner may go before its tasks end.
#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "llm/generation_service.h"
#include "session/session.h"

namespace mirel::base {
class EventBus;
class MainQueue;
class TaskPool;
}  // namespace mirel::base
namespace mirel::session {
class SessionStore;
}

namespace mirel::ui::popover {

enum class AiTask { title, summary, tags, sentiment, all };
// The session fields the tasks write.
enum class AiField { title, summary, tags, sentiment };

class AiTaskRunner : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The popover's view model owns the AI tasks")
  Q_PROPERTY(bool isGeneratingTitle READ isGeneratingTitle NOTIFY changed)
  Q_PROPERTY(bool isGeneratingSummary READ isGeneratingSummary NOTIFY changed)
  Q_PROPERTY(bool isGeneratingTags READ isGeneratingTags NOTIFY changed)
  Q_PROPERTY(bool isGeneratingSentiment READ isGeneratingSentiment NOTIFY changed)
  Q_PROPERTY(bool isGeneratingAll READ isGeneratingAll NOTIFY changed)

 public:
  using Level = llm::GenerationService::Level;

  struct Dependencies {
    session::SessionStore* store = nullptr;
    base::MainQueue* mainQueue = nullptr;
    base::TaskPool* pool = nullptr;  // null: the shared pool
    base::EventBus* bus = nullptr;   // Generate All posts sessionDidUpdate here
    // Null: no service installed, every task takes its unavailable path.
    std::shared_ptr<llm::GenerationService> service;
    // A task wrote into this session and read it again (not after Generate
    // All, whose post does the same): the popover replaces its copy if shown.
    std::function<void(const session::Session&)> sessionReloaded;
    // A failure's notice; empty: the installed notification service.
    std::function<void(const std::string& title, const std::string& body)> notify;
  };

  explicit AiTaskRunner(Dependencies dependencies, QObject* parent = nullptr);
  ~AiTaskRunner() override;

  bool isGenerating(AiTask task) const;
  bool isGeneratingTitle() const { return isGenerating(AiTask::title); }
  bool isGeneratingSummary() const { return isGenerating(AiTask::summary); }
  bool isGeneratingTags() const { return isGenerating(AiTask::tags); }
  bool isGeneratingSentiment() const { return isGenerating(AiTask::sentiment); }
  bool isGeneratingAll() const { return isGenerating(AiTask::all); }

  // False (and nothing started) while the kind's flag is set. The level
  // counts for the summary and Generate All only.
  bool start(AiTask task, const session::Session& session, Level level = std::nullopt);
  // The combined generation's shared start (also after a transcript edit).
  bool startGenerateAll(const session::Session& session, Level level = std::nullopt) {
    return start(AiTask::all, session, level);
  }
  // Why the last task of this kind for the session failed; empty when it
  // did not fail or runs again.
  std::string failure(AiTask task, const base::Uuid& sessionId) const;

  // The user changed this field of the session: no running task writes it.
  void userEdited(const base::Uuid& sessionId, AiField field);

  // Sets a flag without a task, as a view test does; clearing it does not
  // end a task.
  void setGenerating(AiTask task, bool generating);

 Q_SIGNALS:
  void changed();

 private:
  struct Answer;
  struct Running {
    std::uint64_t number;
    AiTask task;
    base::Uuid sessionId;
    std::set<AiField> owned, skipped;
  };
  void finish(std::uint64_t number, Answer answer);
  Running* running(std::uint64_t number);

  void fail(const Running& r, const std::string& reason);

  Dependencies d_;
  bool flags_[5] = {false, false, false, false, false};
  std::map<std::pair<int, std::string>, std::string> failures_;
  // The last failure notice shown ("title\nbody"); empty after an answer.
  std::string lastNotice_;
  std::vector<Running> running_;
  std::uint64_t nextNumber_ = 1;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace mirel::ui::popover
