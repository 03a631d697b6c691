/*
 * Lets a test decide when and how the language model answers while the popover's AI tasks run on a
 * real pool. AiFixture adds its parts by wrapping `configure`, so changes to them belong before
 * the view model is built. The generation methods share respond(), which logs the call, wakes a
 * waiting test, blocks while held and only then answers, comes back empty or throws. To catch a
 * task in flight a test calls hold(), starts it, waits in waitForGenerations(), makes its change,
 * calls release() and ends with settled().
 */
#pragma once
// The session fixture with the AI tasks' parts: a scripted language-model
// service (answers, throws, unavailable, held until released, a call log), a
// small task pool, a recording URL opener, and helpers that play the main
// queue until a task has ended.
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/task_pool.h"
#include "llm/generation_service.h"
#include "session_fixture.h"
#include "ui/shared/url_opener.h"

namespace mirel::test {

// The mutex covers the mode, the hold and the log. `answers` and `error` are plain fields read by
// the pool's threads, so they are to be set before a task starts. Stop tokens are ignored: only
// release() ends a hold.
class FakeGeneration final : public llm::GenerationService {
 public:
  enum class Mode { answer, empty, throws, unavailable };
  struct Call {
    std::string operation, transcript;
    Level level;
    std::optional<std::string> refinement;
  };

  // The mode is read after the hold, so a change made while a call is held decides how that same
  // call ends.
  void set(Mode m) {
    std::lock_guard lock(mutex_);
    mode_ = m;
  }
  // Every call waits for release() from now on.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      // Stays off for later calls as well, so a test that wants to hold a second task calls hold()
      // again.
      held_ = false;
    }
    cv_.notify_all();
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Calls that reached a generation (availability checks not counted).
  std::size_t generations() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(),
                                                  [](const Call& c) { return c.operation != "available"; }));
  }
  // Waits until `n` generations have started (a held task is then inside).
  bool waitForGenerations(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The count runs over the life of the object and is never reset. The second held task of a
    // test is therefore awaited with 2, the third with 3.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [](const Call& c) {
               return c.operation != "available";
             })) >= n;
    });
  }

  llm::CombinedResult answers{"Quarterly Review", "- Budget approved", {"budget"}, {{"Speaker 1", "positive"}}};
  std::string error = "The server answered 500";

  // A call still waiting on the condition is let go before the members are destroyed.
  ~FakeGeneration() override { release(); }

  // Does not wait for release(), so a held task gets past this check and stops inside its
  // generation.
  bool checkAvailability(std::stop_token) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({"available", {}, std::nullopt, std::nullopt});
    return mode_ != Mode::unavailable;
  }
  std::string generateTitle(const std::string& t, std::stop_token) override {
    return respond("title", t, std::nullopt, std::nullopt, [&] { return answers.title; });
  }
  std::string generateSummary(const std::string& t, Level level, const std::optional<std::string>& r,
                              std::stop_token) override {
    return respond("summary", t, level, r, [&] { return answers.summary; });
  }
  std::set<std::string> generateTags(const std::string& t, std::stop_token) override {
    return respond("tags", t, std::nullopt, std::nullopt, [&] { return answers.tags; });
  }
  std::map<std::string, std::string> generateSentiment(const std::string& t, std::stop_token) override {
    return respond("sentiment", t, std::nullopt, std::nullopt, [&] { return answers.sentiment; });
  }
  llm::CombinedResult generateAll(const std::string& t, Level level, const std::optional<std::string>& r,
                                  std::stop_token) override {
    return respond("all", t, level, r, [&] { return answers; });
  }

 private:
  template <class F>
  auto respond(const char* op, const std::string& transcript, Level level, const std::optional<std::string>& r,
               F answer) -> decltype(answer()) {
    std::unique_lock lock(mutex_);
    // Logged before the mode is looked at, so calls that throw or come back empty count as
    // generations too.
    calls_.push_back({op, transcript, level, r});
    cv_.notify_all();
    // The wait gives up the mutex, so the test can read calls() or change the mode meanwhile.
    cv_.wait(lock, [&] { return !held_; });
    if (mode_ == Mode::throws) throw std::runtime_error(error);
    // A value-initialised result: an empty string, set or map, or a CombinedResult with nothing in
    // it.
    if (mode_ == Mode::empty) return decltype(answer()){};
    return answer();
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Mode mode_ = Mode::answer;
  bool held_ = false;
  std::vector<Call> calls_;
};

class RecordingUrlOpener final : public ui::shared::UrlOpener {
 public:
  bool openUrl(const QUrl& url) override {
    opened.push_back(url);
    return true;
  }
  std::vector<QUrl> opened;
};

inline std::string fileBytes(const std::filesystem::path& path) {
  // Binary mode, since the session files are compressed. A missing file gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class AiFixture : public SessionFixture {
 public:
  explicit AiFixture(bool llmEnabled = true, bool withService = true) : SessionFixture(llmEnabled) {
    // Leaves `service` null, which the view model then gets as its generation service.
    if (!withService) service.reset();
    // A copy of the base fixture's step, so the new one adds to it and does not replace it.
    auto base = configure;
    configure = [this, base](ui::popover::MenuBarViewModel::Dependencies& d) {
      base(d);
      // Read when the step runs, not here, so a test may still swap or reset `service` before
      // building.
      d.generation = service;
      d.taskPool = &pool;
      d.urlOpener = &urls;
    };
  }
  ~AiFixture() {
    // Runs before any member is destroyed, so a task still held can finish and free its pool
    // thread.
    if (service) service->release();
  }

  // A completed session with `n` words.
  session::Session withWords(const std::string& name, int n) {
    return stored(name, session::Session::ProcessingState::completed, words(n));
  }
  std::filesystem::path fileOf(const base::Uuid& id) const {
    return dir.path() / "sessions" / (id.toString() + ".json.gz");
  }
  // Plays the main queue until `done` holds (at most ten seconds).
  template <class P>
  bool until(P done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      // The queue is played on the test's own thread, so nothing posted by a task takes effect
      // between two calls of this helper.
      queue.runPending();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Until no AI flag is set.
  bool settled() {
    // Needs a built model. It is true at once when nothing is running, so a test starts its task
    // first; the flag is already up when start() returns.
    return until([this] {
      const auto* t = model->aiTasks();
      return !t->isGeneratingTitle() && !t->isGeneratingSummary() && !t->isGeneratingTags() &&
             !t->isGeneratingSentiment() && !t->isGeneratingAll();
    });
  }

  // Declared before the pool and so destroyed after it.
  std::shared_ptr<FakeGeneration> service = std::make_shared<FakeGeneration>();
  base::TaskPool pool{2};
  RecordingUrlOpener urls;
};

}  // namespace mirel::test
