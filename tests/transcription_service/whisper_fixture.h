/*
 * Gives a test the adapter and its surroundings, with the timing under the test's control.
 * Blocking calls go to the pool through onPool, while the test thread turns the main queue in
 * pumpUntil, await or failureOf, so work that needs both sides can finish. Pipelines from
 * scriptedBuilder share one PipelineScript, which supplies their results and errors and records
 * their inputs. A Gate in the script holds a build so that a test can act in the middle of a load.
 * State changes reach states_ through the callback set in makeService, and takeStates reads and
 * clears them.
 */
#pragma once
// A Whisper adapter over a real catalogue in a private data folder, a manual
// main queue, an in-memory settings store and a pool, with a scripted
// pipeline that records what it is handed, an injected clock for the load
// wait and a notification recorder.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/event_bus.h"
#include "base/logging.h"
#include "base/manual_main_queue.h"
#include "base/settings_store.h"
#include "base/task_pool.h"
#include "common/constants.h"
#include "common/settings_keys.h"
#include "support/temp_env.h"
#include "transcription/model_manager.h"
#include "transcription/notification_service.h"
#include "transcription/whisper_service.h"

namespace mirel::transcription::testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Opens once; waiters block until then.
class Gate {
 public:
  // The gate never closes again, so a pass() after open() returns at once.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    // Both kinds of waiter share cv_, so notify_one could wake another held pass() and leave
    // waitForArrivals asleep.
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Blocks until `n` callers have reached pass().
  void waitForArrivals(int n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

// Everything the scripted pipelines do and see, shared by all of one test's pipelines.
struct PipelineScript {
  std::mutex mutex;
  int builds = 0;
  std::vector<fs::path> folders;
  std::vector<whisper::DecodingOptions> options;
  std::vector<std::size_t> sampleCounts;
  // An entry that is itself empty means a transcription with no segments, which differs from an
  // empty queue.
  std::deque<std::vector<std::string>> results;  // one entry per transcription; empty: {"text"}
  std::exception_ptr transcribeError;
  std::exception_ptr buildError;
  std::shared_ptr<Gate> buildGate;  // builds wait here when set
  bool withTokenizer = true;
  std::vector<int> encoded = {11, 12, 13};
  std::map<std::string, std::vector<int>> encodedByText;  // before `encoded`
  int firstSpecialId = 50257;
  std::vector<std::string> encodedTexts;

  int buildCount() {
    std::lock_guard lock(mutex);
    return builds;
  }
  std::vector<whisper::DecodingOptions> recordedOptions() {
    std::lock_guard lock(mutex);
    return options;
  }
};

// Holds the script by shared_ptr, so a test can put a new script in script_ while an older
// pipeline still uses its own.
class ScriptedPipeline final : public WhisperPipeline {
 public:
  class ScriptedTokenizer final : public Tokenizer {
   public:
    explicit ScriptedTokenizer(std::shared_ptr<PipelineScript> s) : s_(std::move(s)) {}
    std::vector<int> encode(std::string_view text) const override {
      std::lock_guard lock(s_->mutex);
      s_->encodedTexts.emplace_back(text);
      if (auto it = s_->encodedByText.find(std::string(text)); it != s_->encodedByText.end()) return it->second;
      return s_->encoded;
    }
    int firstSpecialId() const override { return s_->firstSpecialId; }

   private:
    std::shared_ptr<PipelineScript> s_;
  };

  explicit ScriptedPipeline(std::shared_ptr<PipelineScript> s) : s_(s), tokenizer_(s) {}
  const Tokenizer* tokenizer() const override { return s_->withTokenizer ? &tokenizer_ : nullptr; }
  std::vector<std::string> transcribe(std::span<const float> samples, const whisper::DecodingOptions& options,
                                      std::stop_token) override {
    // The inputs are recorded before an error is thrown, so a failing transcription is recorded
    // too.
    std::lock_guard lock(s_->mutex);
    s_->options.push_back(options);
    s_->sampleCounts.push_back(samples.size());
    if (s_->transcribeError) std::rethrow_exception(s_->transcribeError);
    if (s_->results.empty()) return {"text"};
    auto r = s_->results.front();
    s_->results.pop_front();
    return r;
  }

 private:
  std::shared_ptr<PipelineScript> s_;
  ScriptedTokenizer tokenizer_;
};

inline WhisperPipelineBuilder scriptedBuilder(std::shared_ptr<PipelineScript> script) {
  return [script](const fs::path& folder) -> std::unique_ptr<WhisperPipeline> {
    // The gate is copied under the lock and passed after the lock is released. Waiting with the
    // lock held would block buildCount() on the test thread, which could then never open the gate.
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(script->mutex);
      ++script->builds;
      script->folders.push_back(folder);
      gate = script->buildGate;
    }
    if (gate) gate->pass();
    // buildError is read after the gate, so it can still be set while the build is held.
    std::lock_guard lock(script->mutex);
    if (script->buildError) std::rethrow_exception(script->buildError);
    return std::make_unique<ScriptedPipeline>(script);
  };
}

// Time that moves only by the adapter's own pauses, which it records.
class PauseClock {
 public:
  WhisperService::Clock::time_point now() {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Adds the whole pause to the clock but sleeps only about 200 microseconds, so 600 seconds of
  // waiting pass in a fraction of a second.
  void sleep(WhisperService::Clock::duration d, std::stop_token) {
    {
      std::lock_guard lock(mutex_);
      pauses_.push_back(d);
      now_ += d;
    }
    // Lets the load being waited for run on another thread.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::vector<WhisperService::Clock::duration> pauses() {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  std::mutex mutex_;
  WhisperService::Clock::time_point now_{};
  std::vector<WhisperService::Clock::duration> pauses_;
};

class RecordingNotifications final : public NotificationService {
 public:
  struct Notice {
    std::string title, body;
    friend bool operator==(const Notice&, const Notice&) = default;
  };
  void showNotification(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex_);
    notices_.push_back({title, body});
  }
  std::vector<Notice> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }

 private:
  std::mutex mutex_;
  std::vector<Notice> notices_;
};

class WhisperFixture : public ::testing::Test {
 protected:
  WhisperFixture() { rebuildCatalogue(); }

  // The catalogue reads the hub's address when it is built.
  void rebuildCatalogue() {
    // The old catalogue goes before its replacement is built. Services are given a plain pointer
    // to the catalogue, so call this before makeService.
    models_.reset();
    ModelManager::Dependencies d;
    d.mainQueue = &queue_;
    d.eventBus = &bus_;
    d.settings = &settings_;
    d.taskPool = &pool_;
    models_ = std::make_unique<ModelManager>(d);
  }

  fs::path whisperModels() const { return home_.dataHome() / "Mirel" / "models" / "mlx-community" / "whisper"; }
  // A folder the catalogue counts as installed (the scripted pipeline reads nothing).
  void installStub(const std::string& name) {
    fs::create_directories(whisperModels() / name);
    test::writeFile(whisperModels() / name / "config.json", "{}");
  }

  WhisperService::Dependencies dependencies(WhisperPipelineBuilder builder = {}) {
    WhisperService::Dependencies d;
    d.settings = &settings_;
    d.mainQueue = &queue_;
    d.models = models_.get();
    d.notifications = &notifications_;
    // scriptedBuilder copies the current script_ pointer, so a test that replaces script_ must do
    // it before makeService.
    d.buildPipeline = builder ? std::move(builder) : scriptedBuilder(script_);
    d.now = [this] { return clock_.now(); };
    d.sleep = [this](WhisperService::Clock::duration p, std::stop_token s) { clock_.sleep(p, s); };
    return d;
  }
  std::shared_ptr<WhisperService> makeService(std::optional<std::string> modelOverride = std::nullopt,
                                              WhisperPipelineBuilder builder = {}) {
    auto service = std::make_shared<WhisperService>(std::move(modelOverride), dependencies(std::move(builder)));
    service->setStateCallback([this](const TranscriptionEngineState& s) {
      // States can be reported from pool threads while the test thread reads them.
      std::lock_guard lock(statesMutex_);
      states_.push_back(s.kind);
    });
    return service;
  }

  template <class F>
  auto onPool(F f) {
    return pool_.submit(std::move(f));
  }
  // Runs the main queue until `done` holds; bounded, so a fault fails instead of hanging.
  template <class Pred>
  bool pumpUntil(Pred done) {
    // At most 20000 turns: at least 20 seconds of real sleeping and 200 seconds of queue time
    // (20000 x 10 ms).
    for (int i = 0; i < 20000; ++i) {
      queue_.runPending();
      queue_.advance(10ms);
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    // A last look, for a condition that became true during the final sleep.
    return done();
  }
  template <class R>
  R await(const base::TaskHandle<R>& handle) {
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. get() then
    // returns the result or rethrows the task's exception.
    EXPECT_TRUE(pumpUntil([&] { return handle.isDone(); }));
    return handle.get();
  }
  // The failure text of a finished task, or "<no error>".
  template <class R>
  std::string failureOf(const base::TaskHandle<R>& handle) {
    EXPECT_TRUE(pumpUntil([&] { return handle.isDone(); }));
    // Cancellation has a marker text of its own, so tests can tell it from an ordinary failure.
    try {
      handle.get();
    } catch (const base::TaskCancelled&) {
      return "<cancelled>";
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no error>";
  }

  using Kind = TranscriptionEngineState::Kind;
  std::vector<Kind> takeStates() {
    std::lock_guard lock(statesMutex_);
    return std::exchange(states_, {});
  }

  // Members are destroyed in reverse order, so models_ goes before the pool, settings, bus and
  // queue it points to. home_ comes first, so it is set up before the catalogue is built and torn
  // down after the catalogue is gone.
  test::IsolatedHome home_;
  base::ManualMainQueue queue_;
  base::EventBus bus_;
  base::SettingsStore settings_{std::nullopt};
  // A held build and a caller waiting for it each block one thread, so the pool needs at least
  // two.
  base::TaskPool pool_{4};
  std::unique_ptr<ModelManager> models_;
  std::shared_ptr<PipelineScript> script_ = std::make_shared<PipelineScript>();
  PauseClock clock_;
  RecordingNotifications notifications_;
  std::mutex statesMutex_;
  std::vector<Kind> states_;
};

}  // namespace mirel::transcription::testing_support
