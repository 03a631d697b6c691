// The server manager over the real server and a pool on a scripted loader.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/event_bus.h"
#include "base/manual_main_queue.h"
#include "common/constants.h"
#include "common/llm_server_port.h"
#include "common/settings_keys.h"
#include "llm/model_pool_error.h"
#include "server/llm_server_manager.h"
#include "support/temp_env.h"

namespace mirel::server {
namespace {

using namespace std::chrono_literals;
using llm::ModelLoadState;

// Answers at once and never calls the token callback: these tests look at the manager's state, not
// at generated text.
class Runner final : public llm::ModelRunner {
 public:
  llm::ChatResult runChat(const std::vector<llm::ChatMessage>&, float, std::int64_t, const std::optional<std::string>&,
                          const TokenCallback&, std::stop_token) override {
    return {"ok", 1, 1, "stop"};
  }
};
class Container final : public llm::ModelContainer {
 public:
  std::unique_ptr<llm::ModelRunner> makeRunner() override { return std::make_unique<Runner>(); }
};
// Needs no files or network. The single progress report is what takes the manager through its
// downloading state between loading and ready.
class Loader final : public llm::ModelLoader {
 public:
  Loaded load(const llm::ModelConfig& c, const Progress& progress) override {
    progress(0.5);
    return {std::make_shared<Container>(), "/nonexistent"};
  }
};

// True means only that something accepts connections on the loopback address; nothing is sent, and
// the connection is closed at once.
bool connects(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The process's listening socket on `port`.
int listeningDescriptor(int port) {
  // On Linux this folder has one entry for each open descriptor of the process, named by its
  // number.
  DIR* d = ::opendir("/proc/self/fd");
  int found = -1;
  while (auto* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    sockaddr_in a{};
    socklen_t n = sizeof a;
    int listening = 0;
    socklen_t ln = sizeof listening;
    // getsockname fails for anything that isn't a socket, which ends the test early. Connections
    // accepted by the server share its local port, so SO_ACCEPTCONN is needed to pick out the
    // listener itself.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ln) == 0 && listening)
      found = fd;
  }
  ::closedir(d);
  return found;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before any manager is made, as the tests expect the default model "qwen3" to be
    // selected from the start.
    common::registerDefaultSettings(store_);
    startObs_ = base::EventBus::shared().addObserver(common::Constants::llmServerDidStart, [this](const base::Event&) { events_.push_back("start"); });
    stopObs_ = base::EventBus::shared().addObserver(common::Constants::llmServerDidStop, [this](const base::Event&) { events_.push_back("stop"); });
  }
  void TearDown() override {
    // Stops the server while the observers are still registered; they capture the fixture and must
    // be gone before it is destroyed.
    if (manager_) manager_->stop();
    base::EventBus::shared().removeObserver(startObs_);
    base::EventBus::shared().removeObserver(stopObs_);
  }
  // Each call replaces both the pool and the manager, so no loaded model carries over. The
  // settings and the queue are lent by address and stay with the fixture.
  std::shared_ptr<LLMServerManagerImpl> make(int port = 0) {
    pool_ = std::make_shared<llm::ModelPool>(llm::ModelPool::Options{std::make_shared<Loader>(), {}, [](const std::string&) {},
                                                                      [](const std::string&, const std::filesystem::path&) {}});
    LLMServerManagerImpl::Dependencies d;
    d.pool = pool_;
    d.settings = &store_;
    d.queue = &queue_;
    d.port = port;
    manager_ = LLMServerManagerImpl::create(std::move(d));
    // Reset after creation, so the count covers only what happens to the finished manager.
    changes_ = 0;
    connection_ = manager_->changed.connect([this] { ++changes_; });
    return manager_;
  }

  test::IsolatedHome home_;
  // Built from home_, which therefore has to be declared before it.
  base::SettingsStore store_{home_.configHome() / "Mirel" / "settings.json"};
  base::ManualMainQueue queue_;
  std::shared_ptr<llm::ModelPool> pool_;
  std::shared_ptr<LLMServerManagerImpl> manager_;
  base::ScopedConnection connection_;
  int changes_ = 0;
  std::vector<std::string> events_;
  base::ObserverToken startObs_, stopObs_;
};

TEST_F(ManagerTest, StartStopAndSecondStart) {
  auto m = make();
  m->start();
  // Work posted to the queue runs only here, on the test's own thread, so the tests drain it
  // before they look at events and change counts.
  queue_.runPending();
  EXPECT_TRUE(m->isRunning());
  const int port = m->boundPort();
  EXPECT_TRUE(connects(port));
  // Only the second start is captured, so the text found below proves that this call returned
  // early.
  testing::internal::CaptureStdout();
  m->start();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[LLMServerManager] Server already running, returning"), std::string::npos);
  // Gives the stop a loaded model to unload.
  pool_->preloadModel("qwen3");
  m->stop();
  queue_.runPending();
  EXPECT_FALSE(m->isRunning());
  EXPECT_FALSE(connects(port));
  EXPECT_FALSE(pool_->isModelLoaded("qwen3"));  // unloaded after the server stopped
  EXPECT_EQ(events_, (std::vector<std::string>{"start", "stop"}));
  m->stop();  // stopped: nothing
  queue_.runPending();
  EXPECT_EQ(events_.size(), 2u);
}

TEST_F(ManagerTest, TakenPortFailsWithError) {
  // Port 0 in the zeroed address lets the kernel pick a free port. Listening keeps it taken, and
  // getsockname reads the number back for the manager.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  auto m = make(ntohs(a.sin_port));
  // The failure reaches the caller as an exception and also stays readable through error().
  EXPECT_ANY_THROW(m->start());
  queue_.runPending();
  EXPECT_FALSE(m->isRunning());
  ASSERT_TRUE(m->error().has_value());
  EXPECT_FALSE(m->error()->empty());
  EXPECT_GE(changes_, 1);
  ::close(fd);
  m->start();  // the port is free now: the error clears
  EXPECT_TRUE(m->isRunning());
  EXPECT_EQ(m->error(), std::nullopt);
}

TEST_F(ManagerTest, SelectModelCases) {
  struct Case {
    std::string id;
    ModelLoadState expect;
    std::optional<std::string> stored;
  };
  auto m = make();
  EXPECT_EQ(m->selectedModel(), "qwen3");
  const std::vector<Case> cases = {
      {"qwen3", ModelLoadState::ready(), std::nullopt},  // same: preloaded, setting untouched
      {"llama3.2", ModelLoadState::ready(), "llama3.2"},
      {"foo", ModelLoadState::error("Unknown model: foo"), "foo"},
  };
  // The cases share one manager and build on each other: qwen3 is loaded first, llama3.2 then
  // replaces it, and foo replaces llama3.2. An unknown id still becomes the stored selection,
  // though its state is an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string before = m->selectedModel();
    m->selectModel(c.id);
    queue_.runPending();
    EXPECT_EQ(m->modelState(), c.expect);
    EXPECT_EQ(store_.string(common::keys::llmModel), c.stored ? c.stored : store_.string(common::keys::llmModel));
    // Choosing the model that is already selected must not unload it, so the first case is left
    // out here.
    if (c.id != before) EXPECT_FALSE(pool_->isModelLoaded(before));
    if (c.stored) {
      EXPECT_EQ(store_.string(common::keys::llmModel), *c.stored);
    }
  }
  EXPECT_EQ(m->models().size(), 5u);
}

TEST_F(ManagerTest, AnAdoptedModelIsSelectedAndStoredButNotLoaded) {
  auto m = make();
  m->adoptModel("llama3.2");
  queue_.runPending();
  EXPECT_EQ(m->selectedModel(), "llama3.2");
  EXPECT_EQ(store_.string(common::keys::llmModel), "llama3.2");
  EXPECT_FALSE(pool_->isModelLoaded("llama3.2"));
  m->preloadSelectedModel();
  queue_.runPending();
  EXPECT_TRUE(pool_->isModelLoaded("llama3.2"));
  // Adopting a model never loads the one selected before it.
  EXPECT_FALSE(pool_->isModelLoaded("qwen3"));
}

TEST_F(ManagerTest, EmptySettingAndSyncAndPortFromEnvironment) {
  // An empty stored value is kept as it is and not replaced by the default model.
  store_.setString(common::keys::llmModel, "");
  auto m = make();
  EXPECT_EQ(m->selectedModel(), "");
  {
    test::ScopedEnv env{"MIREL_LLM_PORT", "18123"};
    EXPECT_EQ(common::llmServerPort(), 18123);
    // This manager is never started, so port 18123 isn't bound and the test doesn't depend on it
    // being free.
    auto other = make(common::llmServerPort());
    EXPECT_EQ(other->port(), 18123);
    EXPECT_EQ(other->baseURL(), "http://127.0.0.1:18123");
  }
  // Sync: loaded gives ready, an unloaded model idle.
  store_.setString(common::keys::llmModel, "qwen3");
  m = make();
  // Goes to the pool directly, past the manager, so syncModelState has to find the change by
  // itself.
  pool_->preloadModel("qwen3");
  m->syncModelState();
  queue_.runPending();
  EXPECT_EQ(m->modelState(), ModelLoadState::ready());
  pool_->unloadAllModels();
  m->syncModelState();
  queue_.runPending();
  EXPECT_EQ(m->modelState(), ModelLoadState::idle());
}

TEST_F(ManagerTest, ChangedFiresOnEachChange) {
  auto m = make();
  m->start();
  queue_.runPending();
  const int afterStart = changes_;
  EXPECT_GE(afterStart, 1);
  m->preloadSelectedModel();  // loading, downloading, ready
  queue_.runPending();
  // A lower bound, since further progress reports may add changes; the stop below must add exactly
  // one.
  EXPECT_GE(changes_, afterStart + 3);
  const int afterLoad = changes_;
  m->stop();
  queue_.runPending();
  EXPECT_EQ(changes_, afterLoad + 1);
}

TEST_F(ManagerTest, OverlappingStartsShareOneBindAndStopWaitsForIt) {
  auto m = make();
  testing::internal::CaptureStdout();
  std::vector<std::future<void>> starts;
  // The async policy gives each call its own thread. Deferred calls would run one after another in
  // get() and never overlap.
  for (int i = 0; i < 6; ++i) starts.push_back(std::async(std::launch::async, [&] { m->start(); }));
  for (auto& s : starts) EXPECT_NO_THROW(s.get());
  const std::string out = testing::internal::GetCapturedStdout();
  std::size_t creations = 0;
  // Counts the creation lines by searching on from just past each match. Six starts must share one
  // server.
  for (auto at = out.find("Creating ServerManager"); at != std::string::npos; at = out.find("Creating ServerManager", at + 1)) ++creations;
  EXPECT_EQ(creations, 1u);
  EXPECT_TRUE(m->isRunning());
  m->stop();
  // A start and a stop racing: afterwards the state and the port agree.
  auto start = std::async(std::launch::async, [&] { m->start(); });
  // Read in the middle of the race, so the server may not be bound yet; the port is checked below
  // only if it is positive.
  const int port = m->boundPort();
  m->stop();
  start.get();
  // Both outcomes are valid: a stop that came first leaves the server running, and one that came
  // later leaves it stopped.
  if (m->isRunning()) {
    EXPECT_TRUE(connects(m->boundPort()));
  } else if (port > 0) {
    EXPECT_FALSE(connects(port));
  }
}

TEST_F(ManagerTest, SocketClosedUnderTheServer) {
  auto m = make();
  m->start();
  queue_.runPending();
  const int port = m->boundPort();
  const int fd = listeningDescriptor(port);
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);
  // The server notices the dead socket on a thread of its own, so this polls for up to 400 times
  // 10 ms, about 4 seconds. The shutdown leaves the descriptor open, so its number can't be reused
  // meanwhile.
  for (int i = 0; i < 400 && m->isRunning(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(m->isRunning());
  queue_.runPending();
  // A server that ends by itself posts the same single stop event as one stopped by a call.
  EXPECT_EQ(events_, (std::vector<std::string>{"start", "stop"}));
  m->start();
  EXPECT_TRUE(m->isRunning());
  EXPECT_TRUE(connects(m->boundPort()));
}

TEST(UnavailableManager, AnswersNothing) {
  auto m = llm::makeUnavailableLLMServerManager();
  int fired = 0;
  auto c = m->changed.connect([&] { ++fired; });
  EXPECT_FALSE(m->isRunning());
  EXPECT_EQ(m->error(), std::nullopt);
  EXPECT_EQ(m->modelState(), ModelLoadState::idle());
  EXPECT_TRUE(m->models().empty());
  m->selectModel("qwen3");
  EXPECT_ANY_THROW(m->start());
  EXPECT_TRUE(m->error().has_value()) << "the failed start shows as the error";
  // Neither the selection nor the failed start fires the signal, so a listener has to read the
  // error itself.
  EXPECT_EQ(fired, 0);
}

}  // namespace
}  // namespace mirel::server
