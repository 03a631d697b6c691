// Loading the Voxtral engine: one download for concurrent callers, an unload
// during the download, a failed download and a waiter that times out. The
// tiny checkpoint is served by the loopback hub, its weight file held on
// demand; failures and the clock are scripted.
#include "voxtral/voxtral_service.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/logging.h"
#include "base/task_pool.h"
#include "common/model_licenses.h"
#include "support/temp_env.h"
#include "support/tiny_voxtral.h"
#include "support_hub/fake_hub.h"
#include "transcription/transcription_engine_error.h"
#include "voxtral/voxtral_download.h"

namespace mirel::voxtral {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeHub;
using transcription::TranscriptionEngineError;
using State = transcription::TranscriptionEngineState;

// The tests run ensureModelLoaded on several threads and steer the moment at which the download
// ends. The fixture serves a tiny checkpoint from hub_, and engine() connects the service to it
// unless a test supplies its own download. A held weight file or an unopened gate keeps one load
// in flight while the test starts a second caller, unloads or lets a waiter time out. The results
// are read from the futures, the recorded states and the number of requests. A hold or gate must
// be opened before the future that depends on it is read, or the test would hang.
const std::string kRepo = VoxtralService::kModelRepository;

// Records the states an engine reports (any thread).
struct States {
  // The callback can run on a loading thread while the test reads the list, so both sides take
  // this lock.
  std::mutex mutex;
  std::vector<State> seen;
  // The callback keeps a pointer to this object, so no state may be reported once it is gone. The
  // std::async futures are declared later in each test and thus join their threads first.
  void attach(VoxtralService& e) {
    e.setStateCallback([this](const State& s) {
      std::lock_guard lock(mutex);
      seen.push_back(s);
    });
  }
  std::vector<State> get() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

class VoxtralServiceLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::ModelLicenses::setLicenseDirectoryOverride(fs::path(MIREL_LICENSE_SOURCE_DIR));
    const fs::path model = dir_.path() / "model";
    test::writeTinyVoxtral(model, test::tinyVoxtralModel());
    std::map<std::string, std::string> files;
    // Directory order is unspecified, so weightFile_ may be any of the shards. The tests need just
    // one file to hold and count, not a particular one.
    for (const auto& e : fs::directory_iterator(model)) {
      const std::string name = e.path().filename().string();
      files[name] = test::readFile(e.path());
      if (name.ends_with(".safetensors") && weightFile_.empty()) weightFile_ = name;
    }
    hub_.addRepo(kRepo, files);
  }
  void TearDown() override {
    // Any request still held is let go before hub_ is destroyed.
    hub_.release();
    // The override is static and would otherwise carry over into later tests of the process.
    common::ModelLicenses::setLicenseDirectoryOverride(std::nullopt);
  }

  std::shared_ptr<VoxtralService> engine(VoxtralService::Dependencies d = {}) {
    // The engine gets a plain pointer to store_, so it must not outlive the fixture.
    d.settings = &store_;
    // A download passed in by a test is kept. The default one captures the fixture and redirects
    // the real download code to the loopback endpoint, with its cache in the temporary directory.
    if (!d.download)
      d.download = [this](const std::string& repo, hub::ProgressCallback progress, std::stop_token stop) {
        hub::HubOptions o;
        o.endpoint = hub_.url();
        return downloadVoxtralModel(repo, dir_.path() / "hub", std::move(progress), stop, o);
      };
    return std::make_shared<VoxtralService>(std::move(d));
  }
  std::size_t weightRequests() const {
    std::size_t n = 0;
    for (const auto& r : hub_.fileRequests())
      if (r.find(weightFile_) != std::string::npos) ++n;
    return n;
  }

  test::TempDir dir_;
  // With this variable set to 1 in the surrounding environment, the download would stay offline
  // and never reach hub_.
  test::ScopedEnv online_{"HF_HUB_OFFLINE", std::nullopt};
  base::SettingsStore store_{std::nullopt};
  FakeHub hub_;
  std::string weightFile_;
};

TEST_F(VoxtralServiceLoadTest, ConcurrentLoadsDownloadOnce) {
  hub_.setFileBehaviour(kRepo, weightFile_, FakeHub::Behaviour::hold);
  auto e = engine();
  States states;
  states.attach(*e);
  auto first = std::async(std::launch::async, [&] { e->ensureModelLoaded(); });
  // Once the request has arrived, the first caller surely owns the load and is in the middle of
  // its download. Only then may the second caller start.
  hub_.waitForRequest(weightFile_);
  auto second = std::async(std::launch::async, [&] { e->ensureModelLoaded(); });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(e->isReady());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms) << "readiness is answered at once";
  EXPECT_TRUE(e->isLoading()) << "the turn is free during the download";
  std::this_thread::sleep_for(300ms);  // the second caller is waiting now
  hub_.release();
  first.get();
  second.get();
  EXPECT_TRUE(e->isReady());
  EXPECT_FALSE(e->isLoading());
  EXPECT_EQ(weightRequests(), 1u);
  // A single loading state for two calls shows that the second joined the first load. Ready is
  // reported twice, once for each call.
  EXPECT_EQ(states.get(), (std::vector<State>{State::loading(), State::ready(), State::ready()}));
}

TEST_F(VoxtralServiceLoadTest, UnloadDuringTheDownloadCancelsTheLoad) {
  hub_.setFileBehaviour(kRepo, weightFile_, FakeHub::Behaviour::hold);
  auto e = engine();
  States states;
  states.attach(*e);
  base::LogCapture log;
  auto load = std::async(std::launch::async, [&] { e->ensureModelLoaded(); });
  hub_.waitForRequest(weightFile_);
  // The weight file is still held at this point, so the unload falls in the middle of the
  // download.
  e->unloadModel();
  EXPECT_EQ(e->loadGeneration(), 1u);
  hub_.release();
  // The exception is thrown on the loading thread, and the future rethrows it here.
  EXPECT_THROW(load.get(), base::TaskCancelled);
  EXPECT_FALSE(e->isReady());
  EXPECT_FALSE(e->isLoading());
  EXPECT_FALSE(e->tokenizer()) << "nothing stored";
  EXPECT_EQ(log.count("Voxtral model load cancelled"), 1u);
  // A cancelled load ends in notReady and reports no error state.
  EXPECT_EQ(states.get(), (std::vector<State>{State::loading(), State::notReady()}));

  // A stopped caller gets the same.
  std::stop_source stop;
  // The stop is requested before the call, so the load is refused from the start and must not
  // leave the engine marked as loading.
  stop.request_stop();
  EXPECT_THROW(e->ensureModelLoaded(stop.get_token()), base::TaskCancelled);
  EXPECT_FALSE(e->isLoading());
  // And the next load succeeds.
  e->ensureModelLoaded();
  EXPECT_TRUE(e->isReady());
}

TEST_F(VoxtralServiceLoadTest, FailedDownloadReportsAndItsWaiterLoadsAnew) {
  // The first download blocks on this gate, which keeps its failure back until the second caller
  // has had time to wait.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> downloads{0};
  VoxtralService::Dependencies d;
  d.download = [&, open](const std::string& repo, hub::ProgressCallback progress, std::stop_token stop) {
    // The increment returns the old value, so only the first call sees 0 and fails. Later calls
    // use the loopback hub. The counter is atomic because the calls come from different threads.
    if (downloads++ == 0) {
      open.wait();
      throw TranscriptionEngineError::downloadFailed("No internet connection and model not cached locally");
    }
    hub::HubOptions o;
    o.endpoint = hub_.url();
    return downloadVoxtralModel(repo, dir_.path() / "hub", std::move(progress), stop, o);
  };
  auto e = engine(std::move(d));
  States states;
  states.attach(*e);
  base::LogCapture log;
  auto first = std::async(std::launch::async, [&] { e->ensureModelLoaded(); });
  while (!e->isLoading()) std::this_thread::sleep_for(5ms);
  // isLoading() is already true, so this caller finds a load in flight.
  auto waiter = std::async(std::launch::async, [&] { e->ensureModelLoaded(); });
  std::this_thread::sleep_for(200ms);
  gate.set_value();
  try {
    first.get();
    ADD_FAILURE() << "the load succeeded";
  } catch (const TranscriptionEngineError& err) {
    EXPECT_EQ(err.kind(), TranscriptionEngineError::Kind::downloadFailed);
  }
  // The waiter does not inherit the failure: it starts a load of its own, which is the second
  // download counted below.
  waiter.get();
  EXPECT_TRUE(e->isReady());
  EXPECT_EQ(downloads.load(), 2);
  const std::string description = "Model download failed: No internet connection and model not cached locally";
  // The first pair of states belongs to the failed call and the second pair to the waiter. The
  // error carries the full description with its prefix.
  EXPECT_EQ(states.get(),
            (std::vector<State>{State::loading(), State::error(description), State::loading(), State::ready()}));
  EXPECT_EQ(log.count("Failed to load Voxtral model: " + description), 1u);
}

TEST_F(VoxtralServiceLoadTest, WaiterGivesUpAfterTenMinutes) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // The scripted clock and the list of pauses can be used from more than one engine thread.
  std::mutex m;
  VoxtralService::Clock::time_point now{};
  std::vector<VoxtralService::Clock::duration> pauses;
  VoxtralService::Dependencies d;
  // This download never yields a folder. It blocks until the gate opens and then throws, so the
  // first load stays in flight for the whole wait.
  d.download = [open](const std::string&, hub::ProgressCallback, std::stop_token) -> fs::path {
    open.wait();
    throw TranscriptionEngineError::downloadFailed("gone");
  };
  d.now = [&] {
    std::lock_guard lock(m);
    return now;
  };
  // Sleeping only records the pause and moves the scripted clock forward, so the long wait takes
  // hardly any real time.
  d.sleep = [&](VoxtralService::Clock::duration pause, std::stop_token) {
    std::lock_guard lock(m);
    pauses.push_back(pause);
    now += pause;
  };
  auto e = engine(std::move(d));
  auto first = std::async(std::launch::async, [&] { e->ensureModelLoaded(); });
  while (!e->isLoading()) std::this_thread::sleep_for(5ms);
  try {
    e->ensureModelLoaded();
    ADD_FAILURE() << "the waiter loaded";
  } catch (const TranscriptionEngineError& err) {
    EXPECT_EQ(err.kind(), TranscriptionEngineError::Kind::loadTimeout);
    EXPECT_STREQ(err.what(), "Model loading timed out");
  }
  // The next check reads six elements from the front, so this one has to end the test if there are
  // fewer.
  ASSERT_GE(pauses.size(), 6u);
  // The pause doubles from 100 ms to 800 ms. The next doubling would give 1600 ms, but the pause
  // is capped at 1000 ms and stays there.
  EXPECT_EQ(std::vector(pauses.begin(), pauses.begin() + 6),
            (std::vector<VoxtralService::Clock::duration>{100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms}));
  // The timeout ends only the waiting call and leaves the first caller's load untouched.
  EXPECT_TRUE(e->isLoading()) << "the load in flight goes on";
  // The first load can end only after this, so the gate has to open before first.get().
  gate.set_value();
  EXPECT_THROW(first.get(), TranscriptionEngineError);
}

}  // namespace
}  // namespace mirel::voxtral
