#pragma once
// The settings window's services for its view-model tests: a real store,
// bus, audio-source manager (over a scripted sound server) and model
// catalogue in a private home, a manual main queue, a small task pool, a
// scripted diarization service and an updater the test drives.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <set>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "audio/audio_source_manager.h"
#include "base/event_bus.h"
#include "base/manual_main_queue.h"
#include "base/settings_store.h"
#include "base/task_pool.h"
#include "common/settings_keys.h"
#include "llm/llm_server_manager.h"
#include "platform/update/software_updater.h"
#include "platform/update/updater_controller.h"
#include "session/session_store.h"
#include "session/transcript_state.h"
#include "speakers/session_post_processor.h"
#include "speakers/speaker_diarization_service.h"
#include "support/temp_env.h"
#include "transcription/model_manager.h"
#include "ui/settings/settings_view_model.h"
#include "ui/shared/url_opener.h"

namespace mirel::ui::settings::test {

// Preparation succeeds or throws `failure`, after `gate` opens when one is
// set. Like the real service, a second caller during a preparation waits for
// it and gets its outcome.
class ScriptedDiarization : public speakers::SpeakerDiarizationService {
 public:
  void prepareModels() override {
    std::unique_lock lock(mutex_);
    ++calls;
    if (running_) {
      ++waiters;
      const int generation = generation_;
      cv_.wait(lock, [&] { return generation_ != generation; });
      if (lastFailure_) throw std::runtime_error(*lastFailure_);
      return;
    }
    running_ = true;
    cv_.wait(lock, [&] { return !held; });
    running_ = false;
    ++generation_;
    lastFailure_ = failure;
    cv_.notify_all();
    if (failure) throw std::runtime_error(*failure);
  }
  void prepareRealtimeSession() override {}
  std::optional<common::SpeakerId> diarizeRealtimeChunk(std::span<const float>, double) override {
    return std::nullopt;
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held = false;
    }
    cv_.notify_all();
  }
  int callCount() {
    std::lock_guard lock(mutex_);
    return calls;
  }
  int waiterCount() {
    std::lock_guard lock(mutex_);
    return waiters;
  }

  std::optional<std::string> failure;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held = false, running_ = false;
  int calls = 0, waiters = 0, generation_ = 0;
  std::optional<std::string> lastFailure_;
};

// An updater that can check and counts what it is asked.
class FakeUpdater : public platform::update::SoftwareUpdater {
 public:
  struct Counters {
    int userChecks = 0;
    bool automatic = false;
  };
  explicit FakeUpdater(std::shared_ptr<Counters> counters) : counters_(std::move(counters)) {}
  bool canCheckForUpdates() const override { return true; }
  base::Connection observeCanCheckForUpdates(std::function<void(bool)> observer) override {
    observer(true);
    return canCheck_.connect(std::move(observer));
  }
  bool automaticallyChecksForUpdates() const override { return counters_->automatic; }
  void setAutomaticallyChecksForUpdates(bool on) override {
    counters_->automatic = on;
    automatic_.emit(on);
  }
  base::Connection observeAutomaticallyChecksForUpdates(std::function<void(bool)> observer) override {
    observer(counters_->automatic);
    return automatic_.connect(std::move(observer));
  }
  void checkForUpdatesInBackground() override {}
  void checkForUpdates() override { ++counters_->userChecks; }

 private:
  std::shared_ptr<Counters> counters_;
  base::Signal<bool> canCheck_, automatic_;
};

class NoAuthorizationPrompt : public audio::MicrophoneAuthorization {
 public:
  audio::MicrophoneAuthorizationStatus status() const override {
    return audio::MicrophoneAuthorizationStatus::authorized;
  }
  void requestAccess(std::function<void(bool)> completion) override { completion(true); }
};

// A probe the test answers: it blocks on the pool until released.
class HeldProbe {
 public:
  std::optional<std::string> operator()() {
    std::unique_lock lock(mutex_);
    ++calls_;
    cv_.wait(lock, [&] { return answered_; });
    return answer_;
  }
  void answer(std::optional<std::string> reason) {
    {
      std::lock_guard lock(mutex_);
      answer_ = std::move(reason);
      answered_ = true;
    }
    cv_.notify_all();
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool answered_ = false;
  int calls_ = 0;
  std::optional<std::string> answer_;
};

// Records what it is asked to open.
class RecordingOpener : public shared::UrlOpener {
 public:
  bool openUrl(const QUrl& url) override {
    urls.push_back(url);
    return !refuse;
  }
  std::vector<QUrl> urls;
  bool refuse = false;  // as with no application for the URL
};

// Reports the sessions in `busy` as being finished.
class BusyPostProcessor : public speakers::SessionPostProcessor {
 public:
  void process(Job) override {}
  void cancelProcessing(const base::Uuid&) override {}
  bool isProcessing(const base::Uuid& id) const override { return busy.contains(id); }
  void whenIdle(std::function<void()> done) override { done(); }
  std::set<base::Uuid> busy;
};

class SettingsFixture : public ::testing::Test {
 protected:
  SettingsFixture();
  ~SettingsFixture() override;

  // A window over the fixture's services; probes answer at once (granted)
  // unless the test set its own.
  // `service` replaces the scripted diarization when given.
  std::unique_ptr<SettingsViewModel> makeWindow(std::shared_ptr<speakers::SpeakerDiarizationService> service = {});
  // Runs the main queue until `done` holds (pool work included).
  bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10));

  // A session written to the sessions folder, created `daysAgo` before the
  // clock; it is listed once the store is reopened.
  session::Session seed(const std::string& name, double daysAgo, std::set<std::string> tags = {},
                        const std::function<void(session::Session&)>& edit = {});
  // A new store over the sessions folder: loads everything seeded.
  void reopenStore();
  std::filesystem::path sessionsFolder() const { return home.dataHome() / "Mirel" / "sessions"; }
  std::filesystem::path sessionFile(const session::Session& s) const {
    return sessionsFolder() / (s.id.toString() + ".json.gz");
  }
  bool listed(const base::Uuid& id) const;

  mirel::test::IsolatedHome home;
  std::shared_ptr<base::ManualMainQueue> queue = std::make_shared<base::ManualMainQueue>();
  base::TaskPool pool{2};
  base::EventBus bus;
  base::SettingsStore store{home.configHome() / "Mirel/settings.json"};
  std::unique_ptr<audio::AudioSourceManager> sources;
  std::unique_ptr<transcription::ModelManager> models;
  std::shared_ptr<ScriptedDiarization> diarization = std::make_shared<ScriptedDiarization>();
  std::shared_ptr<FakeUpdater::Counters> updates = std::make_shared<FakeUpdater::Counters>();
  std::unique_ptr<platform::update::UpdaterController> updater;
  std::optional<std::string> pendingTab;
  SettingsViewModel::Probe accessibilityProbe = [] { return std::optional<std::string>(); };
  SettingsViewModel::Probe screenRecordingProbe = [] { return std::optional<std::string>(); };
  // What the shell answers under Wayland without the shortcuts portal.
  std::function<bool()> showsActionCommands;
  std::function<std::optional<std::string>()> soundServerContent;  // what the scripted server says

  // The Sessions and Tags tabs' world, in UTC.
  mirel::test::ScopedEnv utc{"TZ", "UTC"};
  session::Date clock = std::chrono::sys_days(std::chrono::year(2025) / 3 / 12) + std::chrono::hours(12);
  std::atomic<int> folderLookups{0};  // the store's sessions-folder lookups
  std::unique_ptr<session::SessionStore> sessionStore;
  std::shared_ptr<session::TranscriptState> transcript = std::make_shared<session::TranscriptState>();
  std::shared_ptr<BusyPostProcessor> postProcessor = std::make_shared<BusyPostProcessor>();
  std::optional<base::Uuid> retranscribing;
  std::vector<base::Uuid> tagsEdited;
  RecordingOpener opener;

  // The AI tab's server (null: the stand-in), request timeout and lines.
  std::shared_ptr<llm::LLMServerManager> llmServer;
  std::chrono::milliseconds requestTimeout{10000};
  std::function<void(std::string_view)> printLine;
  // Applied to the window's dependencies before it is made.
  std::function<void(SettingsViewModel::Dependencies&)> adjustWindow;
};

}  // namespace mirel::ui::settings::test
