// The model pool on a scripted loader: slots, waiting, loads shared per
// model, eviction by idle time and recency, unloads and callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "llm/model_pool.h"
#include "llm/model_pool_error.h"

namespace mirel::llm {
namespace {

using namespace std::chrono_literals;

// A gate that opens once and stays open: wait() returns at once when open() came first, so the
// order of the two calls does not matter.
class Latch {
 public:
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

class NullRunner final : public ModelRunner {
 public:
  ChatResult runChat(const std::vector<ChatMessage>&, float, std::int64_t, const std::optional<std::string>&,
                     const TokenCallback&, std::stop_token) override {
    return {"ok", 1, 1, "stop"};
  }
};

class NullContainer final : public ModelContainer {
 public:
  std::unique_ptr<ModelRunner> makeRunner() override { return std::make_unique<NullRunner>(); }
};

// Plays a load by its plan in a fixed order: record the call, report the progress values, wait at
// the latch, then fail or deliver. Tests use the latch to keep a load unfinished while they act on
// the pool.
class ScriptedLoader final : public ModelLoader {
 public:
  struct Plan {
    std::optional<std::string> failure;
    std::vector<double> progress;
    std::shared_ptr<Latch> hold;
  };
  Loaded load(const ModelConfig& config, const Progress& progress) override {
    Plan plan;
    {
      std::lock_guard l(m);
      loads.push_back(config.id);
      // A model without a plan gets an empty one here: no progress, no wait, success. Erasing a
      // plan therefore makes the next load succeed.
      plan = plans[config.id];
      // Kept beyond the load so that a test can send a report after it has ended.
      lastProgress = progress;
    }
    for (double p : plan.progress) progress(p);
    // Waits with the mutex free, so loadCount() can see a load that is still held.
    if (plan.hold) plan.hold->wait();
    if (plan.failure) throw std::runtime_error(*plan.failure);
    return {std::make_shared<NullContainer>(), "/nonexistent/" + config.huggingFaceId};
  }
  void clearBufferCache() override { ++clears; }
  int loadCount(const std::string& id) {
    std::lock_guard l(m);
    return static_cast<int>(std::count(loads.begin(), loads.end(), id));
  }

  std::mutex m;
  std::map<std::string, Plan> plans;
  std::vector<std::string> loads;
  Progress lastProgress;
  std::atomic<int> clears{0};
};

// Builds a pool whose loader, clock, trace output and licence step are all replaced, so tests set
// the time by hand and follow the pool through its lines and states. One mutex guards what the
// callbacks record, since they may run on the threads that call the pool.
class PoolTest : public ::testing::Test {
 protected:
  PoolTest() {
    ModelPool::Options o;
    o.loader = loader_;
    // Time moves only when a test sets now_; it is atomic because runs on other threads may read
    // it meanwhile.
    o.now = [this] { return now_.load(); };
    o.trace = [this](const std::string& line) {
      std::lock_guard l(m_);
      lines_.push_back(line);
    };
    o.installLicenses = [this](const std::string& id, const std::filesystem::path&) {
      std::lock_guard l(m_);
      licences_.push_back(id);
    };
    pool_ = std::make_unique<ModelPool>(std::move(o));
  }
  std::vector<std::string> lines() {
    std::lock_guard l(m_);
    return lines_;
  }
  int count(const std::string& line) {
    auto all = lines();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
  }
  // Polls up to 400 times with 5 ms between, about two seconds, for at least the given number of
  // identical lines. The whole line has to match.
  bool waitForLine(const std::string& line, int times = 1) {
    for (int i = 0; i < 400; ++i) {
      if (count(line) >= times) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // A run of `id` whose operation holds until the latch opens.
  std::future<void> holdingRun(const std::string& id, std::shared_ptr<Latch> latch, std::stop_token stop = {}) {
    // The task goes on after this function has returned, so it holds its own copies of the id, the
    // latch and the stop token.
    return std::async(std::launch::async, [this, id, latch, stop] {
      pool_->run(id, [&](ModelRunner&, const ModelConfig&) { latch->wait(); }, stop);
    });
  }
  void waitRunning(const std::string& id) {
    for (int i = 0; i < 400 && !pool_->runningModels().contains(id); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(pool_->runningModels().contains(id)) << id;
  }
  // States of all watched models go into one list without their id, so a test that compares the
  // sequence should watch a single model.
  std::vector<ModelLoadState> watch(const std::string& id) {
    pool_->setStateCallback(id, [this](const ModelLoadState& s) {
      std::lock_guard l(m_);
      states_.push_back(s);
    });
    return {};
  }
  std::vector<ModelLoadState> states() {
    std::lock_guard l(m_);
    return states_;
  }

  std::shared_ptr<ScriptedLoader> loader_ = std::make_shared<ScriptedLoader>();
  std::atomic<double> now_{1000};
  std::mutex m_;
  std::vector<std::string> lines_, licences_;
  std::vector<ModelLoadState> states_;
  // Declared last and so destroyed first, while the loader, clock, mutex and lists its callbacks
  // use still exist.
  std::unique_ptr<ModelPool> pool_;
};

TEST_F(PoolTest, TableOrderAndUnknownIdAtOnceWithSlotsBusy) {
  std::vector<std::string> ids;
  for (const auto& c : pool_->availableModels()) ids.push_back(c.id);
  // The order is part of the check, so a model added to the table has to be added here at its
  // place.
  EXPECT_EQ(ids, (std::vector<std::string>{"deepseek-r1-8b", "llama3.2", "llama3.2-1b", "qwen3", "qwen3-1.7b"}));
  EXPECT_TRUE(pool_->getModelConfig("deepseek-r1-8b")->customChatTemplate.has_value());
  auto latch = std::make_shared<Latch>();
  auto a = holdingRun("qwen3", latch), b = holdingRun("llama3.2", latch);
  waitRunning("qwen3");
  waitRunning("llama3.2");
  const auto started = std::chrono::steady_clock::now();
  try {
    pool_->run("foo", [](ModelRunner&, const ModelConfig&) {});
    FAIL();
  } catch (const ModelPoolError& e) {
    EXPECT_EQ(e.kind(), ModelPoolError::Kind::unknownModel);
    EXPECT_STREQ(e.what(), "Unknown model: foo");
  }
  // Both slots stay taken until the latch opens below, so a run that queued before checking the id
  // would never return. The 40 ms limit also rules out one round of the 50 ms re-test.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 40ms);
  latch->open();
  a.get();
  b.get();
  EXPECT_EQ(pool_->runningInferences(), 0);
}

// Covers the two reasons to wait: the same model is already running although a slot is free, or
// two other models hold both slots. The line names which one applies.
TEST_F(PoolTest, WaitingLinesForABusyModelAndForAThirdModel) {
  struct Case {
    std::vector<std::string> holders;
    std::string waiter;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"qwen3"}, "qwen3", "[ModelPool] Waiting for slot... runningInferences=1, modelRunning=true"},
      {{"qwen3", "llama3.2"}, "qwen3-1.7b", "[ModelPool] Waiting for slot... runningInferences=2, modelRunning=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.waiter);
    auto latch = std::make_shared<Latch>();
    std::vector<std::future<void>> holders;
    for (const auto& h : c.holders) {
      holders.push_back(holdingRun(h, latch));
      waitRunning(h);
    }
    std::atomic<bool> ran{false};
    auto waiter = std::async(std::launch::async, [&] { pool_->run(c.waiter, [&](ModelRunner&, const ModelConfig&) { ran = true; }); });
    ASSERT_TRUE(waitForLine(c.line));
    // Re-tested every 50 ms, said once: a long wait does not flood the output.
    std::this_thread::sleep_for(300ms);
    // About six re-tests fit into the 300 ms, so a line for each of them would show up here. Lines
    // are kept from case to case, but the two cases print different ones.
    EXPECT_EQ(count(c.line), 1);
    EXPECT_FALSE(ran);
    latch->open();
    for (auto& h : holders) h.get();
    waiter.get();
    EXPECT_TRUE(ran);
  }
}

TEST_F(PoolTest, FailuresRestoreCounters) {
  // A failing operation: slot released, model kept, stamp of the start.
  now_ = 500;
  // Moving the clock inside the operation tells the two possible stamps apart. Counted from 500,
  // the model is 301 s idle at 801 and goes; counted from 900, it would not be idle and would
  // stay. With one model cached there is still room, so only idle time can evict it.
  EXPECT_THROW(pool_->run("qwen3", [&](ModelRunner&, const ModelConfig&) {
                 now_ = 900;
                 throw std::runtime_error("op failed");
               }),
               std::runtime_error);
  EXPECT_EQ(pool_->runningInferences(), 0);
  EXPECT_TRUE(pool_->isModelLoaded("qwen3"));
  // Stamped at 500: idle by 801, evicted by the next load.
  now_ = 801;
  pool_->preloadModel("llama3.2");
  EXPECT_FALSE(pool_->isModelLoaded("qwen3"));

  // A failing load: callback sequence, message, counters, a new load next time.
  watch("qwen3-1.7b");
  loader_->plans["qwen3-1.7b"] = {"disk full", {0.25}, nullptr};
  try {
    pool_->run("qwen3-1.7b", [](ModelRunner&, const ModelConfig&) {});
    FAIL();
  } catch (const ModelPoolError& e) {
    EXPECT_EQ(e.kind(), ModelPoolError::Kind::loadFailed);
    EXPECT_STREQ(e.what(), "Failed to load model 'qwen3-1.7b': disk full");
  }
  // The state carries the loader's bare text, while the exception adds the model's name around it.
  EXPECT_EQ(states(), (std::vector<ModelLoadState>{ModelLoadState::loading(), ModelLoadState::downloading(0.25),
                                                   ModelLoadState::error("disk full")}));
  EXPECT_EQ(pool_->runningInferences(), 0);
  EXPECT_TRUE(pool_->runningModels().empty());
  loader_->plans.erase("qwen3-1.7b");
  pool_->run("qwen3-1.7b", [](ModelRunner&, const ModelConfig&) {});
  // One load that failed and one that succeeded: a failure is not cached.
  EXPECT_EQ(loader_->loadCount("qwen3-1.7b"), 2);
  EXPECT_EQ(states().back(), ModelLoadState::ready());
}

TEST_F(PoolTest, EvictionByRecencyAndIdleTime) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, double>> loadedAt;
    double loadTime;
    std::vector<std::string> expectCached;
  };
  // At 100 the two models are idle for 20 s and 10 s, far below the limit, so lack of room decides
  // and the older stamp, 80, goes. The other two cases have room for a second model and show that
  // the limit is strict: 300 s stays, 301 s goes.
  const std::vector<Case> cases = {
      {"least recently used goes", {{"qwen3", 80}, {"llama3.2", 90}}, 100, {"llama3.2", "qwen3-1.7b"}},
      {"idle 301 s goes with room", {{"qwen3", 0}}, 301, {"qwen3-1.7b"}},
      {"idle 300 s stays", {{"qwen3", 0}}, 300, {"qwen3", "qwen3-1.7b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One pool serves all cases and the clock jumps back between them, so each case has to start
    // with an empty cache.
    pool_->unloadAllModels();
    for (const auto& [id, t] : c.loadedAt) {
      now_ = t;
      pool_->preloadModel(id);
    }
    now_ = c.loadTime;
    pool_->preloadModel("qwen3-1.7b");
    EXPECT_EQ(pool_->cachedModels(), c.expectCached);
  }
}

TEST_F(PoolTest, BufferCacheClearedWhenThePassEmptiesTheCache) {
  pool_->preloadModel("qwen3");  // the pass before the very first load
  EXPECT_EQ(loader_->clears, 1);
  // The clock stands still in this test, so the pass finds qwen3 idle for 0 s and keeps it.
  pool_->preloadModel("llama3.2");  // one model stays: no clearing
  EXPECT_EQ(loader_->clears, 1);
  pool_->unloadModel("foo");  // not loaded: still cleared
  EXPECT_EQ(loader_->clears, 2);
}

TEST_F(PoolTest, CachedPreloadTellsNothingAndUnloadKeepsCallbacks) {
  watch("qwen3");
  pool_->preloadModel("qwen3");
  pool_->preloadModel("qwen3");
  EXPECT_EQ(states(), (std::vector<ModelLoadState>{ModelLoadState::loading(), ModelLoadState::ready()}));
  pool_->unloadAllModels();
  pool_->preloadModel("qwen3");
  // Loading and ready, twice. The preload of the cached model and the unload add no state, and the
  // callback set before the unload still hears the second load.
  EXPECT_EQ(states().size(), 4u);
  EXPECT_EQ(loader_->loadCount("qwen3"), 2);
}

// Running models are not evicted, so the cache grows to three for a while. The preload must not
// need a slot either: both are taken until the latch opens after it.
TEST_F(PoolTest, ThirdModelLoadsWhenBothCachedOnesRun) {
  auto latch = std::make_shared<Latch>();
  auto a = holdingRun("qwen3", latch), b = holdingRun("llama3.2", latch);
  waitRunning("qwen3");
  waitRunning("llama3.2");
  // A run holds its slot from before its model has loaded: wait for both.
  for (int i = 0; i < 400 && !(pool_->isModelLoaded("qwen3") && pool_->isModelLoaded("llama3.2")); ++i)
    std::this_thread::sleep_for(5ms);
  pool_->preloadModel("qwen3-1.7b");
  EXPECT_EQ(pool_->cachedModels().size(), 3u);
  latch->open();
  a.get();
  b.get();
}

// --- mended faults -------------------------------------------------------

TEST_F(PoolTest, OneLoadPerModelSharedByItsCallers) {
  watch("qwen3");
  auto hold = std::make_shared<Latch>();
  loader_->plans["qwen3"] = {std::nullopt, {0.5}, hold};
  auto preload = std::async(std::launch::async, [&] { pool_->preloadModel("qwen3"); });
  // Waits up to a second for the loader to be entered, so the run below starts while the load is
  // held.
  for (int i = 0; i < 200 && loader_->loadCount("qwen3") == 0; ++i) std::this_thread::sleep_for(5ms);
  auto run = std::async(std::launch::async, [&] { pool_->run("qwen3", [](ModelRunner&, const ModelConfig&) {}); });
  std::this_thread::sleep_for(100ms);
  hold->open();
  preload.get();
  run.get();
  EXPECT_EQ(loader_->loadCount("qwen3"), 1);
  // Two callers, but one set of states: the run adds no loading or ready of its own.
  EXPECT_EQ(states(), (std::vector<ModelLoadState>{ModelLoadState::loading(), ModelLoadState::downloading(0.5),
                                                   ModelLoadState::ready()}));
}

// The first run loads while it holds the model's slot, and five more queue for that slot. The
// failure has to reach them as well; if each tried for itself in turn, the loader would be called
// six times.
TEST_F(PoolTest, AFailedLoadAnswersEveryRunThatWaitedForIt) {
  auto hold = std::make_shared<Latch>();
  loader_->plans["qwen3"] = {"hub timed out", {}, hold};
  // Turns the outcome into text, so success and failure can be compared the same way and the
  // pool's error does not leave the task.
  auto attempt = [this] {
    return std::async(std::launch::async, [this] {
      try {
        pool_->run("qwen3", [](ModelRunner&, const ModelConfig&) {});
        return std::string("ran");
      } catch (const ModelPoolError& e) {
        return std::string(e.what());
      }
    });
  };
  std::vector<std::future<std::string>> runs;
  runs.push_back(attempt());
  for (int i = 0; i < 200 && loader_->loadCount("qwen3") == 0; ++i) std::this_thread::sleep_for(5ms);
  // Waiting for the slot the loading run holds (one run per model).
  for (int i = 0; i < 5; ++i) runs.push_back(attempt());
  // Each waiter prints its line once, so five lines mean that all five are waiting.
  ASSERT_TRUE(waitForLine("[ModelPool] Waiting for slot... runningInferences=1, modelRunning=true", 5));
  std::this_thread::sleep_for(200ms);  // every waiter has its place in line
  hold->open();
  for (auto& run : runs) EXPECT_EQ(run.get(), "Failed to load model 'qwen3': hub timed out");
  EXPECT_EQ(loader_->loadCount("qwen3"), 1);

  // The next run after the failure tries again.
  loader_->plans.erase("qwen3");
  // The failure answers those who were waiting for it, not later callers: with the plan erased,
  // this run loads anew and succeeds.
  EXPECT_EQ(attempt().get(), "ran");
  EXPECT_EQ(loader_->loadCount("qwen3"), 2);
}

TEST_F(PoolTest, NoProgressAfterTheEnd) {
  watch("qwen3");
  pool_->preloadModel("qwen3");
  // Were it passed on, downloading(0.9) would follow ready and the model would look unfinished
  // again.
  loader_->lastProgress(0.9);  // a report that arrives late
  EXPECT_EQ(states(), (std::vector<ModelLoadState>{ModelLoadState::loading(), ModelLoadState::ready()}));
}

// Both waiters want models that are not running, so either could use the first free slot and only
// their place in line decides.
TEST_F(PoolTest, FreedSlotGoesToTheEarliestWaiter) {
  auto x = std::make_shared<Latch>(), y = std::make_shared<Latch>();
  auto runX = holdingRun("qwen3", x), runY = holdingRun("llama3.2", y);
  waitRunning("qwen3");
  waitRunning("llama3.2");
  std::atomic<int> order{0};
  std::atomic<int> earlyAt{0}, lateAt{0};
  auto early = std::async(std::launch::async, [&] {
    pool_->run("qwen3-1.7b", [&](ModelRunner&, const ModelConfig&) { earlyAt = ++order; });
  });
  // The late run starts after this line has appeared, which fixes who came first. Its own line has
  // the same text, so the next wait asks for two.
  ASSERT_TRUE(waitForLine("[ModelPool] Waiting for slot... runningInferences=2, modelRunning=false"));
  auto late = std::async(std::launch::async, [&] {
    pool_->run("llama3.2-1b", [&](ModelRunner&, const ModelConfig&) {
      lateAt = ++order;
    });
  });
  ASSERT_TRUE(waitForLine("[ModelPool] Waiting for slot... runningInferences=2, modelRunning=false", 2));
  y->open();
  runY.get();
  early.get();
  EXPECT_EQ(earlyAt, 1);
  x->open();
  runX.get();
  late.get();
  // Late may take the slot that early gave back even before x opens; its number is 2 either way.
  EXPECT_EQ(lateAt, 2);
}

TEST_F(PoolTest, UnloadDuringALoadServesButDoesNotCache) {
  auto hold = std::make_shared<Latch>();
  loader_->plans["qwen3"] = {std::nullopt, {}, hold};
  std::atomic<bool> ran{false};
  auto run = std::async(std::launch::async, [&] { pool_->run("qwen3", [&](ModelRunner&, const ModelConfig&) { ran = true; }); });
  for (int i = 0; i < 200 && loader_->loadCount("qwen3") == 0; ++i) std::this_thread::sleep_for(5ms);
  // The load is still held at the latch, so the unload has to return without waiting for it. The
  // run gets its model all the same, but the finished load no longer enters the cache.
  pool_->unloadModel("qwen3");
  hold->open();
  run.get();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(pool_->isModelLoaded("qwen3"));
}

TEST_F(PoolTest, CancelledWaiterHoldsNothing) {
  auto latch = std::make_shared<Latch>();
  auto holder = holdingRun("qwen3", latch);
  waitRunning("qwen3");
  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] { pool_->run("qwen3", [](ModelRunner&, const ModelConfig&) {}, stop.get_token()); });
  ASSERT_TRUE(waitForLine("[ModelPool] Waiting for slot... runningInferences=1, modelRunning=true"));
  // The latch is still closed, so only the stop request can end the wait. The holder runs with a
  // token of its own and is not affected.
  stop.request_stop();
  EXPECT_THROW(waiter.get(), CancellationError);
  // The one left is the holder: a waiter that kept a slot would make it 2, and one that gave back
  // a slot it never had would make it 0.
  EXPECT_EQ(pool_->runningInferences(), 1);
  latch->open();
  holder.get();
  EXPECT_EQ(pool_->runningInferences(), 0);
}

}  // namespace
}  // namespace mirel::llm
