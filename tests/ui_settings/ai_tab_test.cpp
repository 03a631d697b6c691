// The AI tab's view model over a real settings store, a scripted or real
// embedded-server manager and a fake OpenAI model list on the loopback
// interface: visibility, the change handlers and their order, the model list
// and its failures, stale answers, the built-in model and the prompt resets.
#include <cmath>
#include <gtest/gtest.h>

#include <QUrl>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "ai_tab_support.h"
#include "common/prompts.h"
#include "llm/http_client.h"
#include "server/embedded_server_manager.h"
#include "server/server_manager.h"
#include "settings_fixture.h"
#include "support/temp_env.h"
#include "ui/settings/ai_tab_model.h"

namespace mirel::ui::settings::test {
namespace {

namespace keys = common::keys;
using namespace std::chrono_literals;
using mirel::test::ScopedEnv;

// Each test writes settings into the store, chooses the embedded-server manager and calls open(),
// which builds a settings window and hands back its AI tab model. The handlers called on that
// model start work that finishes later and reports through the main queue, so tests wait with
// waitFor or run the queue themselves before they look. Gates hold a start, a model pick or a
// server reply in place while the state in between is checked. Managers, time-outs and printing
// are set before open(). Printed lines are collected under a lock and serve as a record of what
// happened and in which order.
class AiTab : public SettingsFixture {
 protected:
  AiTab() {
    // Copies each line into a string of its own, because the view need not outlive the call. The
    // lock lets lines come from other threads while the test reads.
    printLine = [this](std::string_view line) {
      std::lock_guard lock(linesMutex_);
      lines_.emplace_back(line);
    };
  }
  AiTabModel& open() {
    // Replaces the window of an earlier call, so a model reference from before is dead after this
    // line. The new window is built before the old one is destroyed.
    window_ = makeWindow();
    return *window_->ai();
  }
  std::shared_ptr<ScriptedServerManager> scripted() {
    auto m = std::make_shared<ScriptedServerManager>(*queue, store);
    // Has to happen before open(), since the window is built around the manager set here. The
    // returned pointer lets the test set gates and read the calls.
    llmServer = m;
    return m;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(linesMutex_);
    return lines_;
  }
  bool printed(const std::string& line) {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  bool printedStartingWith(const std::string& prefix) {
    for (const auto& l : lines()) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
  QStringList models(const AiTabModel& ai) { return ai.externalModels()->stringList(); }
  // Runs the fetch and waits for its answer.
  void fetch(AiTabModel& ai) {
    // The flag is set before this call returns, so the wait can't pass on a fetch that hasn't
    // begun. A refused URL leaves it false and the wait ends at once.
    ai.fetchExternalModels();
    ASSERT_TRUE(waitFor([&] { return !ai.isFetchingModels(); })) << "no answer";
  }
  void test(AiTabModel& ai) {
    ai.testConnection();
    ASSERT_TRUE(waitFor([&] { return !ai.isTestingConnection(); })) << "no answer";
  }
  // Also switches the features on and picks the external provider, so a test that wants other
  // values sets them after this call. An empty model leaves room for the first fetched one to be
  // selected.
  void useServer(const std::string& url, const std::string& model = "") {
    store.setBool(keys::llmEnabled, true);
    store.setString(keys::llmProvider, "external");
    store.setString(keys::externalLLMURL, url);
    store.setString(keys::externalLLMModel, model);
  }

  // Keeps a proxy set in the developer's environment from catching the requests to the loopback
  // servers.
  ScopedEnv proxy_{"http_proxy", std::nullopt}, proxyUpper_{"HTTP_PROXY", std::nullopt};
  // Without the variable the port is the default 28100, which the caption test expects until it
  // sets a value of its own.
  ScopedEnv port_{"MIREL_LLM_PORT", std::nullopt};
  std::unique_ptr<SettingsViewModel> window_;
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
};

// ---------------------------------------------------------------- layout

TEST_F(AiTab, SectionsFollowTheSwitchAndTheProvider) {
  const QStringList generation{"AI Output Language", "Title Generation", "Summary Generation", "Tag Generation",
                               "Sentiment Analysis", "Notes", "Analysis Prompt", "Individual Regeneration Prompts"};
  struct Case {
    bool on;
    const char* provider;
    QStringList sections;
  } cases[] = {
      {true, "builtin", QStringList{"AI Features", "LLM Provider", "Embedded LLM Server", "LLM Model"} + generation},
      {true, "external", QStringList{"AI Features", "LLM Provider", "External Server", "Model"} + generation},
      {true, "other", QStringList{"AI Features", "LLM Provider"} + generation},
      {false, "builtin", {"AI Features", "Embedded LLM Server"}},
      {false, "external", {"AI Features"}},
      {false, "other", {"AI Features"}},
  };
  auto manager = scripted();
  for (const Case& c : cases) {
    store.setBool(keys::llmEnabled, c.on);
    store.setString(keys::llmProvider, c.provider);
    AiTabModel& ai = open();
    queue->runPending();
    EXPECT_EQ(ai.visibleSections(), c.sections) << c.on << " " << c.provider;
    // The button needs the switch on.
    EXPECT_EQ(ai.showStartServerButton(), c.on) << c.provider;
    EXPECT_EQ(ai.providerIndex(), std::string(c.provider) == "builtin" ? 0 : std::string(c.provider) == "external" ? 1 : -1);
  }
  // One manager serves all six cases, so a start, stop or pick caused by opening the tab in any of
  // them would show here.
  EXPECT_TRUE(manager->calls().empty()) << "showing the tab calls nothing";
  EXPECT_TRUE(lines().empty());
}

TEST_F(AiTab, CaptionsFollowTheProviderAndThePort) {
  store.setString(keys::llmProvider, "builtin");
  {
    AiTabModel& ai = open();
    EXPECT_EQ(ai.providerCaption(), "Run models locally on this computer. Each model downloads once from the model hub, then works offline.");
    EXPECT_EQ(ai.portCaption(), "The LLM server runs on port 28100 and provides an OpenAI-compatible API.");
    EXPECT_TRUE(ai.showLocalNote());
  }
  // Set before the second open(), so the new tab finds it. The first tab lived in a block of its
  // own because open() destroys it.
  ScopedEnv port("MIREL_LLM_PORT", "18123");
  store.setString(keys::llmProvider, "external");
  AiTabModel& ai = open();
  EXPECT_EQ(ai.portCaption(), "The LLM server runs on port 18123 and provides an OpenAI-compatible API.");
  EXPECT_TRUE(ai.providerCaption().startsWith("Connect to an external OpenAI-compatible server such as Ollama."));
  EXPECT_FALSE(ai.showLocalNote());
}

// ---------------------------------------------------------------- handlers

TEST_F(AiTab, SwitchingOnWithTheExternalProviderStartsAndFetchesNothing) {
  ModelsServer server;
  server.reply({{200, ModelsServer::list({"a"})}});
  useServer(server.url());
  // Comes after useServer, which switches the features on; in the other order the handler would
  // see no change.
  store.setBool(keys::llmEnabled, false);
  auto manager = scripted();
  AiTabModel& ai = open();
  ai.setLlmEnabledByUser(true);
  // There is no event to wait for when nothing should happen, so the queue is run for about 100
  // ms, 20 rounds of 5 ms, to give a wrong start or fetch time to show.
  for (int i = 0; i < 20; ++i) {
    queue->runPending();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(manager->calls().empty());
  EXPECT_TRUE(server.server.requests().empty());
  EXPECT_EQ(lines(), std::vector<std::string>{"[Settings] llmEnabled changed from false to true"});
  EXPECT_TRUE(store.boolean(keys::llmEnabled));
}

TEST_F(AiTab, SwitchingOffStopsWhateverTheProvider) {
  for (const char* provider : {"builtin", "external", "other"}) {
    store.setBool(keys::llmEnabled, true);
    store.setString(keys::llmProvider, provider);
    auto manager = scripted();
    AiTabModel& ai = open();
    ai.setLlmEnabledByUser(false);
    // The stop doesn't run inside the handler, so the test waits for the call to be logged. The
    // comparison below then shows that nothing else was called.
    ASSERT_TRUE(waitFor([&] { return manager->calls().size() == 1; })) << provider;
    EXPECT_EQ(manager->calls(), std::vector<std::string>{"stop"}) << provider;
  }
  EXPECT_TRUE(printed("[Settings] llmEnabled changed from true to false"));
}

TEST_F(AiTab, SwitchingOnWithTheBuiltInProviderStartsAndReportsThePort) {
  store.setBool(keys::llmEnabled, false);
  store.setString(keys::llmProvider, "builtin");
  auto manager = scripted();
  // Holds the start open, so that the "Starting..." state lasts long enough to be read.
  manager->startGate = std::make_shared<Gate>();
  AiTabModel& ai = open();
  ai.setLlmEnabledByUser(true);
  // Read without running the queue: the handler sets the starting state itself, before it returns.
  // A late flag would leave the start button usable for a second click.
  EXPECT_TRUE(ai.isStartingServer());
  EXPECT_EQ(ai.serverStatus(), "Starting...");
  EXPECT_FALSE(ai.showStartServerButton());
  manager->startGate->open();
  ASSERT_TRUE(waitFor([&] { return !ai.isStartingServer(); }));
  EXPECT_EQ(ai.serverStatus(), "Running");
  EXPECT_EQ(lines(), (std::vector<std::string>{"[Settings] llmEnabled changed from false to true",
                                               "[Settings] Starting embedded LLM server...",
                                               "[Settings] Embedded LLM server started successfully on port 28100"}));
  // The same value again is no change.
  ai.setLlmEnabledByUser(true);
  queue->runPending();
  // Still a single start after the repeated value, which fails if the handler acts on each call
  // and not on a change.
  EXPECT_EQ(manager->calls(), std::vector<std::string>{"start"});
}

TEST_F(AiTab, ChoosingTheExternalServerStopsFirstAndFetchesOnlyAfterTheStop) {
  ModelsServer server;
  server.reply({{200, ModelsServer::list({"m1"})}});
  useServer(server.url());
  // Replaces the provider that useServer stored, so that the later choice of "external" is a real
  // change.
  store.setString(keys::llmProvider, "builtin");
  auto manager = scripted();
  auto stopGate = std::make_shared<Gate>();
  // The stop is held behind a held start, as when the user switches during one.
  manager->startGate = stopGate;
  AiTabModel& ai = open();
  ai.startEmbeddedServer();
  ai.setLlmProviderByUser("external");
  EXPECT_TRUE(printed("[Settings] llmProvider changed from builtin to external"));
  for (int i = 0; i < 20; ++i) {
    queue->runPending();
    std::this_thread::sleep_for(5ms);
  }
  // The handler has run and the stop is still waiting, so no request may have gone out. The fetch
  // appears after the gate opens.
  EXPECT_TRUE(server.server.requests().empty()) << "fetched before the stop";
  stopGate->open();
  ASSERT_TRUE(waitFor([&] { return !models(ai).empty(); }));
  EXPECT_EQ(manager->calls(), (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(server.server.requests(), std::vector<std::string>{"/v1/models"});
  EXPECT_FALSE(ai.isRunning());
  EXPECT_FALSE(ai.isStartingServer());
}

TEST_F(AiTab, AFailedStartShowsStoppedTheManagersErrorAndTheButton) {
  store.setBool(keys::llmEnabled, true);
  store.setString(keys::llmProvider, "builtin");
  auto manager = scripted();
  // Makes the scripted start record this text as the manager's error and throw it. The tab shows
  // the text in its error field and prints it after its own prefix.
  manager->startFailure = "Failed to bind server: Address already in use";
  AiTabModel& ai = open();
  ai.startEmbeddedServer();
  ASSERT_TRUE(waitFor([&] { return !ai.isStartingServer(); }));
  EXPECT_TRUE(printed("[Settings] Failed to start embedded LLM server: Failed to bind server: Address already in use"));
  EXPECT_EQ(ai.serverStatus(), "Stopped");
  EXPECT_TRUE(ai.hasServerError());
  EXPECT_EQ(ai.serverError(), "Failed to bind server: Address already in use");
  EXPECT_TRUE(ai.showStartServerButton());
}

// ---------------------------------------------------------------- real managers

// The landed server manager with its start held before the bind: the tab's
// stop goes after the start, so the port ends free.
class HeldStart final : public llm::LLMServerManager {
 public:
  HeldStart(std::shared_ptr<llm::LLMServerManager> inner, std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  void start() override {
    // Set before the wait, so a test can tell that the start is truly under way and no longer
    // queued. It is atomic because the start and the test run on different threads.
    reached = true;
    gate_->wait();
    inner_->start();
  }
  int port() const override { return inner_->port(); }
  bool isRunning() const override { return inner_->isRunning(); }
  // Does nothing, so no model work mixes with the start and stop under test.
  void preloadSelectedModel() override {}
  void stop() override { inner_->stop(); }
  std::optional<std::string> error() const override { return inner_->error(); }
  std::atomic<bool> reached{false};

 private:
  std::shared_ptr<llm::LLMServerManager> inner_;
  std::shared_ptr<Gate> gate_;
};

TEST_F(AiTab, SwitchingOffDuringAHeldStartLeavesThePortFree) {
  // The port was free a moment ago, and the test ends by checking that it is free again.
  const int port = freePort();
  auto gate = std::make_shared<Gate>();
  auto held = std::make_shared<HeldStart>(
      server::makeEmbeddedServerManager(llm::makeNoRuntimeModelPool(), "127.0.0.1", port), gate);
  llmServer = held;
  store.setBool(keys::llmEnabled, false);
  store.setString(keys::llmProvider, "builtin");
  AiTabModel& ai = open();
  ai.setLlmEnabledByUser(true);
  // Without this wait, the switch-off could come before the start has begun, and the test would
  // not cover a stop asked for during a start.
  ASSERT_TRUE(waitFor([&] { return held->reached.load(); }));
  ai.setLlmEnabledByUser(false);
  gate->open();
  ASSERT_TRUE(waitFor([&] { return !ai.isStartingServer(); }));
  // The stop follows the start on the same lane.
  ASSERT_TRUE(waitFor([&] { return !held->isRunning() && !listening(port); }));
  // Delivers the last state notice to the tab, whose own view of the server is checked next.
  queue->runPending();
  EXPECT_FALSE(ai.isRunning());
  EXPECT_EQ(ai.serverStatus(), "Stopped");
}

TEST_F(AiTab, ATakenPortFailsTheRealStartWithItsText) {
  // Binds and listens on a port of its own for the whole test, so the real manager's bind must
  // fail.
  SilentSocket taken;
  llmServer = server::makeEmbeddedServerManager(llm::makeNoRuntimeModelPool(), "127.0.0.1", taken.port());
  store.setString(keys::llmProvider, "builtin");
  AiTabModel& ai = open();
  ai.startEmbeddedServer();
  ASSERT_TRUE(waitFor([&] { return !ai.isStartingServer(); }));
  ASSERT_TRUE(ai.hasServerError());
  // The wording comes from the real failure, so it isn't fixed here. The test asks that there is a
  // text and that the printed line carries the same one.
  const std::string error = ai.serverError().toStdString();
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(printed("[Settings] Failed to start embedded LLM server: " + error));
  EXPECT_EQ(ai.serverStatus(), "Stopped");
  EXPECT_TRUE(ai.showStartServerButton());
}

TEST_F(AiTab, TheStandInFailsItsStartAndOffersNoModel) {
  store.setString(keys::llmProvider, "builtin");
  AiTabModel& ai = open();
  // The missing server counts as no error until a start is tried; opening the tab alone stays
  // quiet.
  EXPECT_FALSE(ai.hasServerError());
  ai.startEmbeddedServer();
  ASSERT_TRUE(waitFor([&] { return !ai.isStartingServer(); }));
  EXPECT_EQ(ai.serverStatus(), "Stopped");
  EXPECT_EQ(ai.serverError(), "The embedded language-model server is not available in this build");
  EXPECT_TRUE(printed("[Settings] Failed to start embedded LLM server: "
                      "The embedded language-model server is not available in this build"));
  EXPECT_TRUE(ai.builtinModelRows().isEmpty());
  // With no rows to offer, nothing can be selected, so the index is -1 and not 0.
  EXPECT_EQ(ai.builtinModelIndex(), -1);
}

// ---------------------------------------------------------------- the model list

TEST_F(AiTab, FetchTrimsTheUrlSortsStringIdsAndAutoSelectsTheFirst) {
  ModelsServer server;
  // The last two entries have no id and a number as id, so both are dropped and three of five
  // remain.
  server.reply({{200, R"({"object":"list","data":[{"id":"m2"},{"id":"m10"},{"id":"B"},{"object":"model"},{"id":7}]})"}});
  // Blanks around the address and both trailing slashes have to go, or the request path would hold
  // extra slashes in front of v1/models.
  useServer("  " + server.url() + "// ");
  auto manager = scripted();
  AiTabModel& ai = open();
  EXPECT_EQ(ai.normalizedServerURL().toStdString(), server.url());
  fetch(ai);
  EXPECT_EQ(server.server.requests(), std::vector<std::string>{"/v1/models"});
  // Sorted by plain character order: the capital "B" comes before the small letters, and "m10"
  // before "m2" because '1' is less than '2'.
  EXPECT_EQ(models(ai), (QStringList{"B", "m10", "m2"}));
  // The stored model was empty, so the first of the sorted list is taken and not the first the
  // server sent, which was "m2".
  EXPECT_EQ(store.string(keys::externalLLMModel), "B");
  EXPECT_EQ(ai.connectionResult(), true);
  EXPECT_FALSE(ai.hasFetchModelsError());
  EXPECT_EQ(lines(), (std::vector<std::string>{"[Settings] Fetching models from " + server.url() + "/v1/models",
                                               "[Settings] Fetched 3 models: B, m10, m2",
                                               "[Settings] Auto-selected model: B"}));
  // The model is chosen: the picker has no "Select a model..." row.
  EXPECT_TRUE(ai.showExternalModelPicker());
  ASSERT_EQ(ai.externalModelRows().size(), 3);
  EXPECT_EQ(ai.externalModelIndex(), 0);
}

TEST_F(AiTab, AChosenModelStaysEvenWhenTheServerDoesNotListIt) {
  ModelsServer server;
  server.reply({{200, ModelsServer::list({"b", "a", "a"})}});
  useServer(server.url(), "mine");
  AiTabModel& ai = open();
  fetch(ai);
  EXPECT_EQ(models(ai), (QStringList{"a", "a", "b"})) << "duplicates stay";
  EXPECT_EQ(store.string(keys::externalLLMModel), "mine");
  EXPECT_FALSE(printedStartingWith("[Settings] Auto-selected"));
  EXPECT_EQ(ai.externalModelRows().size(), 3);
  // The rows hold a, a and b. "mine" matches none of them, so no row is selected while the stored
  // choice stays.
  EXPECT_EQ(ai.externalModelIndex(), -1);
  // Manual entry shows the field even with a list.
  ai.setUseManualModelEntry(true);
  EXPECT_FALSE(ai.showExternalModelPicker());
}

TEST_F(AiTab, AnEmptyModelOffersTheSelectRowFirst) {
  ModelsServer server;
  server.reply({{200, ModelsServer::list({"x"})}});
  useServer(server.url(), "");
  AiTabModel& ai = open();
  EXPECT_FALSE(ai.showExternalModelPicker()) << "no list yet: the Model Name field";
  fetch(ai);
  // The fetch has just selected "x" by itself. Emptying the setting afterwards gives the state
  // wanted here: a list without a choice.
  store.setString(keys::externalLLMModel, "");
  const QVariantList rows = ai.externalModelRows();
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0].toMap().value("label").toString(), "Select a model...");
  // The extra row stands at 0 and counts as selected while the model is empty; "x" moves to row 1.
  EXPECT_EQ(ai.externalModelIndex(), 0);
}

TEST_F(AiTab, FetchFailuresShowTheirMessageAndKeepTheList) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    QString message;
    std::string line;
    std::optional<bool> connected;
  } cases[] = {
      {"500", 500, "{}", "Server returned HTTP 500", "[Settings] Fetch models: server returned status 500", {}},
      {"201", 201, ModelsServer::list({"z"}), "Server returned HTTP 201", "[Settings] Fetch models: server returned status 201", {}},
      {"array", 200, R"([{"id":"a"}])", "Could not parse model list from server response",
       "[Settings] Fetch models: failed to parse JSON response", {}},
      {"strings", 200, R"({"data":["a","b"]})", "Could not parse model list from server response",
       "[Settings] Fetch models: failed to parse JSON response", {}},
      {"no data", 200, R"({"models":[]})", "Could not parse model list from server response",
       "[Settings] Fetch models: failed to parse JSON response", {}},
      {"bad json", 200, R"({"data":[{"id":"a"})", "Could not parse model list from server response",
       "[Settings] Fetch models: failed to parse JSON response", {}},
      {"over 8 MiB", 200, R"({"data":[{"id":")" + std::string(9u << 20, 'x') + R"("}]})",
       "Could not parse model list from server response", "[Settings] Fetch models: failed to parse JSON response", {}},
      {"no string id", 200, R"({"data":[{"id":1},{"name":"a"}]})",
       "Server returned no models. Make sure you have pulled at least one model.",
       "[Settings] Fetch models: server returned empty model list", true},
  };
  for (const Case& c : cases) {
    ModelsServer server;
    // The first reply gives a good list and the second fails, so there is something to lose: the
    // list, the chosen model and the passed connection result must all outlast the failure.
    server.reply({{200, ModelsServer::list({"old"})}, {c.status, c.body}});
    useServer(server.url(), "kept");
    AiTabModel& ai = open();
    fetch(ai);
    ASSERT_EQ(models(ai), QStringList{"old"});
    // A failed fetch leaves the result of the last test or fetch.
    fetch(ai);
    EXPECT_EQ(ai.fetchModelsError(), c.message) << c.name;
    EXPECT_TRUE(printed(c.line)) << c.name;
    EXPECT_EQ(models(ai), QStringList{"old"}) << c.name;
    EXPECT_EQ(store.string(keys::externalLLMModel), "kept") << c.name;
    EXPECT_EQ(ai.connectionResult(), true) << c.name << ": from the first fetch";
    EXPECT_FALSE(ai.isFetchingModels());
  }
}

TEST_F(AiTab, ConnectionTestPassesOnlyOn200AndThenFetches) {
  struct Case {
    int status;
    bool connected;
    std::string line;
  } cases[] = {
      {200, true, "[Settings] Connection test: HTTP 200 \u2014 success"},
      {201, false, "[Settings] Connection test: HTTP 201 \u2014 failed"},
      {204, false, "[Settings] Connection test: HTTP 204 \u2014 failed"},
      {404, false, "[Settings] Connection test: HTTP 404 \u2014 failed"},
  };
  for (const Case& c : cases) {
    ModelsServer server;
    // The first reply answers the connection test, the second the fetch that may follow it. The
    // 204 case sends no body, as that status allows none.
    server.reply({{c.status, c.status == 204 ? "" : ModelsServer::list({"m"})}, {200, ModelsServer::list({"m"})}});
    useServer(server.url());
    AiTabModel& ai = open();
    test(ai);
    EXPECT_EQ(ai.connectionResult(), c.connected) << c.status;
    EXPECT_TRUE(printed("[Settings] Testing connection to " + server.url() + "/v1/models"));
    EXPECT_TRUE(printed(c.line)) << c.status;
    if (c.connected) {
      ASSERT_TRUE(waitFor([&] { return !models(ai).empty(); }));
      // One request for the test and one for the fetch: a passed test doesn't reuse its own answer
      // as the model list.
      EXPECT_EQ(server.server.requests().size(), 2u);
    } else {
      // Runs the queue for about 50 ms, so that a fetch wrongly started after the failed test has
      // time to reach the server.
      for (int i = 0; i < 10; ++i) {
        queue->runPending();
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_EQ(server.server.requests().size(), 1u) << "no fetch after a failed test";
    }
  }
}

// ---------------------------------------------------------------- transport

TEST_F(AiTab, TransportFailuresNameTheirCause) {
  mirel::test::LoopbackHttpServer garbage;
  garbage.route("GET", "/", [](const mirel::test::HttpRequest&, mirel::test::HttpResponder& out) {
    // Answers with a line that isn't HTTP, so the connection works but the reply can't be read as
    // a response.
    out.write("SSH-2.0-OpenSSH_9.2\r\n");
  });
  mirel::test::LoopbackHttpServer hangUp;
  // Ends without sending a byte. That differs from a refused connection, and the expected message
  // says so.
  hangUp.route("GET", "/", [](const mirel::test::HttpRequest&, mirel::test::HttpResponder&) {});
  SilentSocket silent;
  // Keeps the wait on the silent socket short. It is set before open(), where the window takes its
  // settings.
  requestTimeout = 300ms;
  const std::string closed = mirel::test::LoopbackHttpServer::closedPortUrl();
  struct Case {
    std::string url;
    QString message;
    std::string fetchLine;
    std::string testLinePrefix;
  } cases[] = {
      {closed, "Cannot connect to server. Is it running at " + QString::fromStdString(closed) + "?",
       "[Settings] Fetch models: cannot connect to host", "[Settings] Connection test failed: "},
      {silent.url(), "Connection timed out. Is the server running?", "[Settings] Fetch models: connection timed out",
       "[Settings] Connection test failed: "},
      {garbage.url(), "Invalid response from server", "[Settings] Fetch models: received non-HTTP response",
       "[Settings] Connection test: received non-HTTP response"},
      {hangUp.url(), "Connection failed: Server returned nothing", "[Settings] Fetch models: Server returned nothing",
       "[Settings] Connection test failed: Server returned nothing"},
  };
  for (const Case& c : cases) {
    useServer(c.url);
    AiTabModel& ai = open();
    fetch(ai);
    EXPECT_TRUE(ai.fetchModelsError().startsWith(c.message)) << c.url << ": " << ai.fetchModelsError().toStdString();
    EXPECT_TRUE(printedStartingWith(c.fetchLine)) << c.url;
    // Each case opens a new tab with no result yet. A failed fetch leaves it that way, while the
    // connection test below sets it to false.
    EXPECT_FALSE(ai.connectionResult().has_value()) << "a failed fetch leaves the test result";
    test(ai);
    EXPECT_EQ(ai.connectionResult(), false) << c.url;
    EXPECT_TRUE(printedStartingWith(c.testLinePrefix)) << c.url;
  }
}

TEST_F(AiTab, UrlsTheServiceRefusesAreNeverSent) {
  struct Case {
    std::string stored;
    QString fetchError;
    std::string fetchLine, testLine;
  } cases[] = {
      {"localhost:11434", "Invalid server URL", "[Settings] Cannot fetch models: invalid URL 'localhost:11434/v1/models'",
       "[Settings] Connection test: invalid URL 'localhost:11434/v1/models'"},
      {"file:///x", "Invalid server URL", "[Settings] Cannot fetch models: invalid URL 'file:///x/v1/models'",
       "[Settings] Connection test: invalid URL 'file:///x/v1/models'"},
      {"ftp://h", "Invalid server URL", "[Settings] Cannot fetch models: invalid URL 'ftp://h/v1/models'",
       "[Settings] Connection test: invalid URL 'ftp://h/v1/models'"},
      {" \t ", "Server URL is empty", "[Settings] Cannot fetch models: URL is empty",
       "[Settings] Connection test: URL is empty"},
  };
  for (const Case& c : cases) {
    useServer(c.stored);
    AiTabModel& ai = open();
    ai.fetchExternalModels();
    // Checked without a wait: the refusal happens inside the call, so the flag never stays up for
    // an answer that won't come.
    EXPECT_FALSE(ai.isFetchingModels());
    EXPECT_EQ(ai.fetchModelsError(), c.fetchError) << c.stored;
    EXPECT_TRUE(printed(c.fetchLine)) << c.stored;
    ai.testConnection();
    EXPECT_FALSE(ai.isTestingConnection());
    EXPECT_EQ(ai.connectionResult(), false) << c.stored;
    EXPECT_TRUE(printed(c.testLine)) << c.stored;
  }
  // These lines name the address of a request about to go out, so their absence over all the cases
  // shows that none got that far.
  EXPECT_FALSE(printedStartingWith("[Settings] Fetching")) << "nothing was sent";
  EXPECT_FALSE(printedStartingWith("[Settings] Testing"));
}

TEST_F(AiTab, CredentialsInTheUrlArePrintedAsStars) {
  ModelsServer server;
  server.reply({{200, ModelsServer::list({"a"})}});
  const std::string hostPort = server.url().substr(std::string("http://").size());
  useServer("http://ann:secret@" + hostPort);
  // Has to be cleared before open(). The default output is what is tested here, as the fixture's
  // own collector would otherwise take the lines.
  printLine = nullptr;  // the real standard output
  AiTabModel& ai = open();
  testing::internal::CaptureStdout();
  test(ai);
  // A passed test starts a fetch by itself. Waiting for its list ensures that both address lines
  // are printed before the capture ends.
  ASSERT_TRUE(waitFor([&] { return !models(ai).empty(); }));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Settings] Testing connection to http://***@" + hostPort + "/v1/models\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("[Settings] Fetching models from http://***@" + hostPort + "/v1/models\n"), std::string::npos);
  // Searches the whole output and not just the two known lines, so the password may not turn up in
  // any other message either.
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
}

TEST_F(AiTab, AStalledRequestLeavesTheMainQueueRunning) {
  ModelsServer server;
  auto hold = std::make_shared<Gate>();
  server.reply({{200, ModelsServer::list({"a"}), hold}});
  useServer(server.url());
  AiTabModel& ai = open();
  int ticks = 0;
  queue->scheduleTimer(10ms, true, [&] { ++ticks; });
  ai.fetchExternalModels();
  // From here on the request has reached the server and is stuck there, so the ticks below are
  // counted during a real stall.
  ASSERT_TRUE(waitFor([&] { return hold->reached(); }));
  queue->advance(100ms);
  // The queue's clock is moved by 100 ms and the timer repeats after 10 ms, which gives exactly 10
  // ticks. A fetch that blocked the main queue would never let the test get here.
  EXPECT_EQ(ticks, 10);
  EXPECT_TRUE(ai.isFetchingModels());
  hold->open();
  ASSERT_TRUE(waitFor([&] { return !ai.isFetchingModels(); }));
  EXPECT_EQ(models(ai), QStringList{"a"});
}

// ---------------------------------------------------------------- stale answers

TEST_F(AiTab, AnAnswerForAnEditedUrlChangesNothing) {
  ModelsServer server;
  auto hold = std::make_shared<Gate>();
  server.reply({{200, ModelsServer::list({"late"}), hold}});
  useServer(server.url(), "");
  AiTabModel& ai = open();
  ai.fetchExternalModels();
  ASSERT_TRUE(waitFor([&] { return hold->reached(); }));
  // The added slash is trimmed away before use, so both spellings lead to the same server. It
  // still counts as an edit, and the answer already under way is dropped.
  ai.setExternalUrlByUser(QString::fromStdString(server.url() + "/"));
  EXPECT_FALSE(ai.isFetchingModels()) << "nothing current is out";
  hold->open();
  // Runs the queue for about 200 ms after the release, so the late answer has time to arrive and
  // do damage if it isn't dropped.
  for (int i = 0; i < 40; ++i) {
    queue->runPending();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(models(ai).isEmpty());
  EXPECT_EQ(store.string(keys::externalLLMModel), "");
  EXPECT_FALSE(ai.connectionResult().has_value());
  EXPECT_FALSE(ai.hasFetchModelsError());
  EXPECT_FALSE(printedStartingWith("[Settings] Fetched"));
}

TEST_F(AiTab, AnEditClearsTheResultTheListAndTheError) {
  ModelsServer server;
  server.reply({{200, ModelsServer::list({"a"})}, {500, ""}});
  useServer(server.url(), "a");
  AiTabModel& ai = open();
  fetch(ai);
  // The second reply is a 500 and leaves the first list in place, so an error and a list exist
  // together and the edit has both to clear.
  fetch(ai);
  ASSERT_TRUE(ai.hasFetchModelsError());
  ASSERT_TRUE(ai.showExternalModelPicker());
  ai.setExternalUrlByUser(QString::fromStdString(server.url() + "x"));
  EXPECT_TRUE(models(ai).isEmpty());
  EXPECT_FALSE(ai.showExternalModelPicker());
  EXPECT_FALSE(ai.hasFetchModelsError());
  EXPECT_FALSE(ai.connectionResult().has_value());
  // An edit of the address clears what was learned from the old server but not the user's choice
  // of model.
  EXPECT_EQ(store.string(keys::externalLLMModel), "a");
  EXPECT_EQ(store.string(keys::externalLLMURL), server.url() + "x");
}

TEST_F(AiTab, OfTwoFetchesTheLaterStartedOneWins) {
  ModelsServer server;
  auto first = std::make_shared<Gate>();
  server.reply({{200, ModelsServer::list({"first"}), first}, {200, ModelsServer::list({"second"})}});
  useServer(server.url(), "chosen");
  AiTabModel& ai = open();
  ai.fetchExternalModels();
  // The first request holds the first reply before the second is sent.
  ASSERT_TRUE(waitFor([&] { return first->reached(); }));
  ai.fetchExternalModels();
  ASSERT_TRUE(waitFor([&] { return !models(ai).isEmpty(); }));
  EXPECT_EQ(models(ai), QStringList{"second"});
  // The first request is still held, but it is no longer the current one, so the tab doesn't count
  // as busy because of it.
  EXPECT_FALSE(ai.isFetchingModels());
  first->open();
  for (int i = 0; i < 40; ++i) {
    queue->runPending();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(models(ai), QStringList{"second"});
}

TEST_F(AiTab, AResultForAClosedTabDoesNothing) {
  ModelsServer server;
  auto hold = std::make_shared<Gate>();
  server.reply({{200, ModelsServer::list({"a"}), hold}});
  useServer(server.url(), "");
  auto manager = scripted();
  manager->startGate = std::make_shared<Gate>();
  AiTabModel& ai = open();
  ai.fetchExternalModels();
  ai.startEmbeddedServer();
  ASSERT_TRUE(waitFor([&] { return hold->reached(); }));
  // Destroys the tab while a fetch and a start are both under way. The model reference is dead
  // from here on, so the checks use the manager and the store.
  window_.reset();
  hold->open();
  manager->startGate->open();
  ASSERT_TRUE(waitFor([&] { return manager->isRunning(); })) << "the start goes on without the tab";
  for (int i = 0; i < 20; ++i) {
    queue->runPending();
    std::this_thread::sleep_for(5ms);
  }
  // The held reply lists "a" and the model is empty, so a live tab would have selected it. The
  // setting staying empty shows that the late result had no effect.
  EXPECT_EQ(store.string(keys::externalLLMModel), "");
}

// ---------------------------------------------------------------- built-in model

TEST_F(AiTab, BuiltInRowsMatchThePoolTableAndTheServersModels) {
  const auto table = llm::makeNoRuntimeModelPool()->supportedModels();
  const auto& options = AiTabModel::builtinModelOptions();
  // Equal sizes together with the lookup of each option below catch a model missing on either
  // side.
  ASSERT_EQ(options.size(), table.size());
  for (const auto& option : options) {
    const auto it = table.find(option.id);
    ASSERT_NE(it, table.end()) << option.id;
    EXPECT_EQ(option.label, it->second.displayName + " (" + it->second.sizeHint + ")");
  }
  // The ids the embedded server lists.
  server::ServerManager embedded("127.0.0.1", 0, llm::makeNoRuntimeModelPool());
  embedded.startInBackground();
  llm::HttpRequest request;
  // The server was given port 0, which lets the system choose a free one, so the real number has
  // to be asked for.
  request.url = "http://127.0.0.1:" + std::to_string(embedded.boundPort()) + "/v1/models";
  const auto response = llm::sendHttpRequest(request);
  embedded.stop();
  std::set<std::string> served, offered;
  const nlohmann::json list = nlohmann::json::parse(response.body);
  for (const auto& entry : list["data"]) served.insert(entry["id"].get<std::string>());
  for (const auto& option : options) offered.insert(option.id);
  // Compared as sets, because the order in which the server lists its models doesn't matter here.
  EXPECT_EQ(served, offered) << response.status << " " << response.body;

  scripted();
  AiTabModel& ai = open();
  const QVariantList rows = ai.builtinModelRows();
  ASSERT_EQ(rows.size(), 5);
  EXPECT_EQ(rows[0].toMap().value("label").toString(), "Qwen 2.5 7B (4.3 GB)");
  EXPECT_EQ(rows[4].toMap().value("value").toString(), "deepseek-r1-8b");
}

TEST_F(AiTab, APickSelectsOnceAndTheSelectedRowReloadsWithoutUnloading) {
  store.setString(keys::llmModel, "qwen3");
  auto manager = scripted();
  AiTabModel& ai = open();
  EXPECT_EQ(ai.builtinModelIndex(), 0);
  ai.setLlmModelByUser("llama3.2");
  ASSERT_TRUE(waitFor([&] { return ai.modelState() == "ready"; }));
  // The scripted manager logs an unload when the picked id differs from the one it holds, which is
  // "qwen3" at the start. One pick gives this single pair.
  EXPECT_EQ(manager->calls(), (std::vector<std::string>{"select:llama3.2", "unload:qwen3"}));
  EXPECT_EQ(store.string(keys::llmModel), "llama3.2");

  // A stored id no row offers selects none; picking the manager's model reloads it.
  store.setString(keys::llmModel, "foo");
  queue->runPending();
  EXPECT_EQ(ai.builtinModelIndex(), -1);
  ai.setLlmModelByUser("llama3.2");
  ASSERT_TRUE(waitFor([&] { return manager->calls().size() == 3; }));
  // For the tab this pick is a change from "foo", for the manager it is the model it already
  // holds. One call is added and no unload.
  EXPECT_EQ(manager->calls().back(), "reload:llama3.2");
}

TEST_F(AiTab, ThreeQuickPicksEndOnTheThird) {
  auto manager = scripted();
  manager->pickGate = std::make_shared<Gate>();
  AiTabModel& ai = open();
  ai.setLlmModelByUser("llama3.2");
  // Makes sure that the first pick is inside the manager and held at the gate before the other two
  // are made; otherwise it could be replaced as well.
  ASSERT_TRUE(waitFor([&] { return ai.modelState() == "loading"; }));
  ai.setLlmModelByUser("llama3.2-1b");
  ai.setLlmModelByUser("deepseek-r1-8b");
  manager->pickGate->open();
  // Needs both conditions, since "ready" alone is also reached when the first pick ends.
  ASSERT_TRUE(waitFor([&] { return manager->selected() == "deepseek-r1-8b" && ai.modelState() == "ready"; }));
  const auto calls = manager->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "select:llama3.2-1b"), 0) << "the waiting pick was replaced";
  EXPECT_EQ(store.string(keys::llmModel), "deepseek-r1-8b");
}

TEST_F(AiTab, TheStatusRowFollowsTheModelState) {
  auto manager = scripted();
  AiTabModel& ai = open();
  struct Case {
    llm::ModelLoadState state;
    const char* kind;
    const char* text;
  } cases[] = {
      {llm::ModelLoadState::idle(), "idle", "Not loaded"},
      {llm::ModelLoadState::loading(), "loading", "Loading..."},
      {llm::ModelLoadState::downloading(0.425), "downloading", "42%"},
      {llm::ModelLoadState::downloading(1.0), "downloading", "100%"},
      {llm::ModelLoadState::ready(), "ready", "Ready"},
      {llm::ModelLoadState::error("weights missing"), "error", "Error"},
  };
  for (const Case& c : cases) {
    manager->setModelState(c.state);
    // The manager tells of its change through the main queue, so the tab learns of it when the
    // queue runs.
    queue->runPending();
    EXPECT_EQ(ai.modelState(), c.kind);
    EXPECT_EQ(ai.modelStateText(), c.text);
  }
  EXPECT_EQ(ai.modelStateMessage(), "weights missing");
}

// ---------------------------------------------------------------- output and generation

TEST_F(AiTab, OutputLanguageAndDetailLevelRows) {
  AiTabModel& ai = open();
  const QVariantList rows = ai.outputLanguageRows();
  // The automatic choice plus 100 languages. It comes first, so a known language has an index
  // above 0.
  ASSERT_EQ(rows.size(), 101);
  EXPECT_EQ(rows[0].toMap().value("label").toString(), "Auto (match transcript)");
  EXPECT_EQ(rows[0].toMap().value("value").toString(), "auto");
  EXPECT_EQ(ai.outputLanguageIndex(), 0);
  struct Case {
    const char* stored;
    bool known;
  } languages[] = {{"de", true}, {"zh", true}, {"xx", false}, {"", false}, {"Auto", false}};
  for (const Case& c : languages) {
    store.setString(keys::summaryLanguage, c.stored);
    const int index = ai.outputLanguageIndex();
    if (c.known) {
      ASSERT_GT(index, 0) << c.stored;
      EXPECT_EQ(rows[index].toMap().value("value").toString(), c.stored);
    } else {
      // Values are matched exactly: "Auto" is not "auto", and an empty setting doesn't fall back
      // to the first row.
      EXPECT_EQ(index, -1) << c.stored;
    }
  }
  struct Level {
    const char* stored;
    int index;
    bool described;
  } levels[] = {{"basic", 0, true}, {"detailed", 1, true}, {"Detailed", -1, false}, {"x", -1, false}};
  for (const Level& l : levels) {
    store.setString(keys::summaryDetailLevel, l.stored);
    EXPECT_EQ(ai.detailLevelIndex(), l.index) << l.stored;
    // A level without a row gets no description either, so "Detailed" with a capital shows an
    // empty text and not that of "detailed".
    EXPECT_EQ(!ai.detailLevelDescription().isEmpty(), l.described) << l.stored;
  }
}

// ---------------------------------------------------------------- resets

std::size_t characters(const std::optional<std::string>& text) {
  // Counts the characters of UTF-8 text and not its bytes, by skipping the continuation bytes,
  // whose top two bits are 10. "é" is C3 A9: C3 counts, A9 masked with C0 gives 80 and is skipped,
  // so the result is 1. A missing value counts as 0.
  std::size_t n = 0;
  for (unsigned char c : text.value_or("")) n += (c & 0xC0) != 0x80;
  return n;
}

TEST_F(AiTab, ResetsWriteTheTextsOfTheLevelSystemPromptFirst) {
  struct Case {
    const char* level;
    std::size_t combinedSystem, combinedUser;
  } cases[] = {{"detailed", 240, 3115}, {"basic", 194, 1929}, {"x", 194, 1929}};
  AiTabModel& ai = open();
  std::vector<std::string> written;
  // Notes the keys in the order they are written. It refers to the local list, so it is removed
  // again further down, before the list goes away.
  const auto observer = store.addObserver([&](const std::string& key) { written.push_back(key); });
  for (const Case& c : cases) {
    store.setString(keys::summaryDetailLevel, c.level);
    // Drops the entry made by setting the level just above, so what remains comes from the reset
    // alone.
    written.clear();
    ai.resetAnalysisPrompts();
    EXPECT_EQ(written, (std::vector<std::string>{"combinedSystemPrompt", "combinedUserPrompt"}));
    EXPECT_EQ(characters(store.string(keys::combinedSystemPrompt)), c.combinedSystem) << c.level;
    EXPECT_EQ(characters(store.string(keys::combinedUserPrompt)), c.combinedUser) << c.level;
    ai.resetSummaryPrompts();
    const bool detailed = std::string(c.level) == "detailed";
    EXPECT_EQ(characters(store.string(keys::summarySystemPrompt)), detailed ? 273u : 240u) << c.level;
    EXPECT_EQ(characters(store.string(keys::summaryUserPrompt)), detailed ? 1223u : 851u) << c.level;
    ai.resetTitlePrompts();
    ai.resetTagsPrompts();
    // Title and tag prompts have a single default each, so the expected text is the same for all
    // three levels.
    EXPECT_EQ(store.string(keys::titleSystemPrompt), std::string(common::defaultTitleSystemPrompt));
    EXPECT_EQ(store.string(keys::titleUserPrompt), std::string(common::defaultTitleUserPrompt));
    EXPECT_EQ(store.string(keys::tagsSystemPrompt), std::string(common::defaultTagsSystemPrompt));
    EXPECT_EQ(store.string(keys::tagsUserPrompt), std::string(common::defaultTagsUserPrompt));
  }
  store.removeObserver(observer);
  EXPECT_EQ(characters(std::string(common::defaultTitleUserPrompt)), 247u);
  EXPECT_EQ(characters(std::string(common::defaultTagsUserPrompt)), 382u);
}

TEST_F(AiTab, ResettingOnePairKeepsAnEditedOther) {
  AiTabModel& ai = open();
  // Goes through the window's binding, as a typed edit would, while the next line writes to the
  // store directly. Neither value belongs to the pairs that are reset.
  window_->binding(keys::titleUserPrompt)->setValue(QString("my own title prompt"));
  store.setString(keys::summaryUserPrompt, "");
  ai.resetTagsPrompts();
  ai.resetAnalysisPrompts();
  EXPECT_EQ(store.string(keys::titleUserPrompt), "my own title prompt");
  EXPECT_EQ(store.string(keys::summaryUserPrompt), "") << "an empty prompt is kept as written";
}

// Beside the model picker: a built-in model this machine would run past the
// longest request's time-out, from the machine's known figures.
TEST_F(AiTab, ThePickerWarnsWhenTheModelWouldOutlastItsTimeoutOnThisMachine) {
  std::optional<llm::MachineSpeed> speed = llm::MachineSpeed{290.0, 33.0};
  // Hands the tab a function that reads the local variable anew, so the later assignments to speed
  // change the warning without opening another window.
  adjustWindow = [&](SettingsViewModel::Dependencies& d) { d.machineSpeed = [&] { return speed; }; };
  AiTabModel& ai = open();
  // Worked out with the shared estimate and rounded, so the test doesn't fix the number. The check
  // below makes sure that this machine really is too slow for the 180 s limit.
  const long seconds = std::lround(llm::combinedRequestSeconds(*llm::builtInChatModelShape("qwen3"), *speed));
  EXPECT_GT(seconds, 180);
  EXPECT_EQ(ai.speedWarningFor("qwen3").toStdString(),
            "On this computer Qwen 2.5 7B is expected to need about " + std::to_string(seconds) +
                " s for the longest summary request, more than its 180 s time-out. Llama 3.2 1B finishes in time.")
      << "names the largest smaller model that fits";
  // Beside the smallest model, or where none fits, no smaller model is offered.
  EXPECT_TRUE(ai.speedWarningFor("llama3.2-1b").isEmpty());
  // Slow enough that even the smallest model misses the limit. With no smaller model to name, the
  // text turns to an external server or to switching generation off.
  speed = llm::MachineSpeed{20.0, 12.0};
  EXPECT_TRUE(ai.speedWarningFor("llama3.2-1b").endsWith(
      " No built-in model finishes in time here: use an external server (Provider: External Server) or turn off "
      "automatic generation below."))
      << ai.speedWarningFor("llama3.2-1b").toStdString();
  EXPECT_TRUE(ai.speedWarningFor("qwen3").endsWith("or turn off automatic generation below."));
  speed = llm::MachineSpeed{10000.0, 400.0};
  EXPECT_TRUE(ai.speedWarningFor("qwen3").isEmpty()) << "fits a fast machine";
  EXPECT_TRUE(ai.speedWarningFor("gpt-oss").isEmpty()) << "not a built-in model";
  speed.reset();
  // No speed means no estimate, so no warning is shown either. An unknown machine isn't treated as
  // a slow one.
  EXPECT_TRUE(ai.speedWarningFor("qwen3").isEmpty()) << "the machine's figures are not known yet";
}

}  // namespace
}  // namespace mirel::ui::settings::test
