// The shell joins the settings window's Tags tab to the popover's AI tasks:
// a tag the user removes from all sessions while a tags generation for one
// of them is out is not brought back by its answer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/shell/desktop_shell.h"
#include "base/settings_store.h"
#include "common/settings_keys.h"
#include "qt_test_app.h"
#include "support/temp_env.h"
#include "ui/settings/tag_list_model.h"

namespace mirel::app {
namespace {

using namespace std::chrono_literals;

// Answers every tags request with {"old", "new"} once released.
class HeldTags final : public llm::GenerationService {
 public:
  // Opens the gate for good: held_ is not set again, so later requests pass straight through and a
  // repeated call does no harm.
  void release() {
    {
      // The inner scope drops the lock before the notify, so a woken waiter does not at once block
      // on the mutex.
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    cv_.notify_all();
  }
  bool started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  bool checkAvailability(std::stop_token) override { return true; }
  std::string generateTitle(const std::string&, std::stop_token) override { return {}; }
  std::string generateSummary(const std::string&, Level, const std::optional<std::string>&,
                              std::stop_token) override {
    return {};
  }
  // Sets started_ before it blocks, which tells the test that the request is out. The stop token
  // is ignored, so the answer arrives after release even if a stop was requested.
  std::set<std::string> generateTags(const std::string&, std::stop_token) override {
    std::unique_lock lock(mutex_);
    started_ = true;
    // The predicate lets a release that came before the wait through, and sends a spurious wakeup
    // back to waiting.
    cv_.wait(lock, [&] { return !held_; });
    return {"old", "new"};
  }
  std::map<std::string, std::string> generateSentiment(const std::string&, std::stop_token) override { return {}; }
  llm::CombinedResult generateAll(const std::string&, Level, const std::optional<std::string>&,
                                  std::stop_token) override {
    return {};
  }
  ~HeldTags() override { release(); }

 private:
  // Guards held_ and started_, which the test's thread and the one running the request share.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = true, started_ = false;
};

TEST(ShellAiTags, ATagRemovedInTheSettingsWindowStaysRemoved) {
  MIREL_REQUIRE_DISPLAY();
  test::TempDir dir;
  base::SettingsStore settings{std::nullopt};
  settings.setString(common::keys::selectedModel, "none");
  settings.setBool(common::keys::llmEnabled, true);
  base::EventBus bus;
  session::SessionStore::Dependencies storeDeps;
  storeDeps.sessionsDirectory = [&] { return std::optional(dir.path() / "sessions"); };
  storeDeps.bus = &bus;
  session::SessionStore store(storeDeps);
  auto s = store.createSession("Planning", session::AudioSource::microphone);
  store.updateTags(s.id, {"old"});
  // Loaded again because the session returned by createSession predates the "old" tag.
  s = *store.loadSession(s.id);

  AppDelegate::Dependencies deps;
  deps.settings = &settings;
  deps.bus = &bus;
  deps.sessionStore = &store;
  auto shell = std::make_unique<DesktopShell>(deps);
  auto tags = std::make_shared<HeldTags>();
  shell->setGenerationService(tags);
  shell->applicationDidFinishLaunching();
  ASSERT_TRUE(test::spinUntil([&] { return shell->mainView() != nullptr; }));
  auto* tasks = shell->mainView()->aiTasks();

  ASSERT_TRUE(tasks->start(ui::popover::AiTask::tags, s));
  // Without this wait the tag could be deleted before the request goes out, and the late answer
  // would not be exercised.
  ASSERT_TRUE(test::spinUntil([&] { return tags->started(); }));
  shell->settingsWindow().openSettingsWindow();
  auto* model = shell->settingsWindow().viewModel();
  ASSERT_TRUE(model);
  // The request names the tag and the action, which takes no argument, carries the deletion out;
  // both must precede the release.
  model->tags()->requestDeleteTag("old");
  model->tags()->deleteTagAction();
  tags->release();
  ASSERT_TRUE(test::spinUntil([&] { return !tasks->isGeneratingTags(); }));
  // Empty means the whole answer was dropped: "new" is missing too, not just the removed "old".
  EXPECT_EQ(store.loadSession(s.id)->tags, std::set<std::string>{}) << "the answer's tags were not written";

  shell->settingsWindow().close();
  shell->applicationWillTerminate();
  test::spinFor(50ms);
  // Destroys the shell while the store, bus and settings it points to are still alive.
  shell.reset();
}

}  // namespace
}  // namespace mirel::app
