/*
 * Backs the AI settings page: it reads and writes settings through the window's bindings, steers
 * the embedded LLM server and asks an external server for its models. The setters ending in ByUser
 * store a value first and run its side effect only when the value differs. Blocking work goes to
 * the pool, with manager calls queued in two lanes, and results return on the main queue. There,
 * QPointer checks and generation numbers drop answers that no longer apply. refreshServerState()
 * copies the manager's state into cached fields that the getters read.
 */
#include "ui/settings/ai_tab_model.h"

#include <QPointer>
#include <QVariantMap>

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/main_queue.h"
#include "base/task_pool.h"
#include "common/constants.h"
#include "common/prompts.h"
#include "common/settings_keys.h"
#include "llm/generation_request.h"
#include "llm/http_client.h"
#include "llm/llm_server_manager.h"
#include "ui/settings/settings_view_model.h"

namespace mirel::ui::settings {

namespace keys = common::keys;
using common::PromptRequest;
using common::PromptRole;
using Level = common::Constants::SummaryDetailLevel;

// Work for one manager call, run on the pool strictly one after another, in
// the order given. Its queued work keeps it alive, so nothing waiting is lost
// when the tab goes; the completion runs on the main queue.
struct AiTabModel::Lane : std::enable_shared_from_this<AiTabModel::Lane> {
  struct Item {
    std::function<void()> work;
    // Receives a null pointer when the work succeeded, otherwise the exception it threw.
    std::function<void(std::exception_ptr)> done;  // main thread
  };

  Lane(base::TaskPool& pool, base::MainQueue& queue, bool newestWaiterOnly)
      : pool(pool), queue(queue), newestWaiterOnly(newestWaiterOnly) {}

  void run(Item item) {
    // run() is called on the main thread and next() on a pool thread, so busy and waiting are
    // touched only under this mutex.
    std::lock_guard lock(mutex);
    if (busy) {
      // Model picks: only the newest waiting one still matters.
      if (newestWaiterOnly) waiting.clear();
      // With newestWaiterOnly, picks A, B and C made while A runs lead to A and then C. The
      // completion of B never runs, so work whose completion must happen, such as lowering a
      // counter, belongs in a lane without that flag.
      waiting.push_back(std::move(item));
      return;
    }
    busy = true;
    submit(std::move(item));
  }

  // Both callers hold the mutex, so the pool must not run the task inside its own submit(): next()
  // would then lock the same mutex a second time. The lane must also be owned by a shared_ptr, or
  // shared_from_this() throws.
  void submit(Item item) {
    pool.submit([self = shared_from_this(), item = std::move(item)]() mutable {
      std::exception_ptr failure;
      try {
        item.work();
      } catch (...) {
        // Anything thrown is kept for the completion. If it escaped, next() would be skipped, busy
        // would stay true and the waiting items would never run.
        failure = std::current_exception();
      }
      // Posted before next() hands out the following item, so completions enter the main queue in
      // the order the work was done.
      self->queue.post([done = std::move(item.done), failure] { done(failure); });
      self->next();
    });
  }

  void next() {
    std::lock_guard lock(mutex);
    if (waiting.empty()) {
      // Cleared only when nothing waits. While items remain, busy stays true and run() keeps
      // queueing behind them, which preserves the order.
      busy = false;
      return;
    }
    Item item = std::move(waiting.front());
    waiting.pop_front();
    submit(std::move(item));
  }

  // Pool and queue are held by reference and must outlive the lane, including work that continues
  // after the tab is gone.
  base::TaskPool& pool;
  base::MainQueue& queue;
  const bool newestWaiterOnly;
  std::mutex mutex;
  bool busy = false;
  std::deque<Item> waiting;
};

// What came back for GET <base>/v1/models.
struct AiTabModel::ModelsReply {
  enum class Kind { response, notHttp, failed };
  // The kind tells which fields count: a response fills status and body, the other two fill
  // failure and description. The defaults describe a general failure, so a reply that only
  // receives a description is already valid.
  Kind kind = Kind::failed;
  int status = 0;
  std::string body;
  bool bodyTooLarge = false;
  llm::TransportError::Kind failure = llm::TransportError::Kind::other;
  std::string description;
};

namespace {

std::string describe(std::exception_ptr failure) {
  try {
    // The pointer must not be null, since rethrowing a null exception_ptr is undefined. Callers
    // test it first.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

// Blocking; on the pool.
AiTabModel::ModelsReply requestModels(const std::string& address, std::chrono::milliseconds timeout, bool readBody) {
  llm::HttpRequest request;
  request.method = "GET";
  request.url = address;
  request.timeout = timeout;
  // The connection test needs only the status and passes false; the model list needs the body and
  // passes true.
  request.readBody = readBody;
  AiTabModel::ModelsReply reply;
  try {
    llm::HttpResponse response = llm::sendHttpRequest(request);
    reply.kind = AiTabModel::ModelsReply::Kind::response;
    reply.status = response.status;
    reply.body = std::move(response.body);
    reply.bodyTooLarge = response.bodyTooLarge;
  } catch (const llm::TransportError& e) {
    reply.kind = e.kind() == llm::TransportError::Kind::notHttp ? AiTabModel::ModelsReply::Kind::notHttp
                                                                 : AiTabModel::ModelsReply::Kind::failed;
    // The exact kind is kept beside the coarse one because applyFetch() words a time-out and a
    // refused connection differently.
    reply.failure = e.kind();
    reply.description = e.what();
  } catch (const std::exception& e) {
    reply.description = e.what();
  }
  return reply;
}

// The string "id"s of an OpenAI model list, sorted by code point; nothing
// when the body is not {"data": [ {...}, ... ]}.
std::optional<std::vector<std::string>> modelIds(const std::string& body) {
  // With exceptions turned off, malformed text comes back as a discarded value instead of
  // throwing.
  const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto data = json.find("data");
  if (data == json.end() || !data->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& entry : *data) {
    // An entry that is not an object rejects the whole list, while an object without a string id
    // is only skipped: [{"id":"b"},{"x":1},{"id":"a"}] gives a and b.
    if (!entry.is_object()) return std::nullopt;
    const auto id = entry.find("id");
    if (id != entry.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  // std::string compares as unsigned bytes: UTF-8 byte order is code-point order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

QVariantMap row(const QString& label, const QString& value) { return {{"label", label}, {"value", value}}; }

int indexOfValue(const QVariantList& rows, const QString& value) {
  for (int i = 0; i < rows.size(); ++i) {
    if (rows[i].toMap().value("value").toString() == value) return i;
  }
  // No row has the value, so a picker that uses this index shows no selection.
  return -1;
}

}  // namespace

const std::vector<AiTabModel::BuiltinModelOption>& AiTabModel::builtinModelOptions() {
  // The id is what the llmModel setting holds and what selectModel() receives; the label is only
  // displayed. The order here is also the order of the picker's rows.
  static const std::vector<BuiltinModelOption> options = {
      {"qwen3", "Qwen 2.5 7B (4.3 GB)"},
      {"qwen3-1.7b", "Qwen 2.5 1.5B (938 MB)"},
      {"llama3.2", "Llama 3.2 3B (1.7 GB)"},
      {"llama3.2-1b", "Llama 3.2 1B (876 MB)"},
      {"deepseek-r1-8b", "DeepSeek R1 7B (4.5 GB)"},
  };
  return options;
}

AiTabModel::AiTabModel(SettingsViewModel& window, Dependencies deps, QObject* parent)
    : QObject(parent),
      window_(window),
      deps_(std::move(deps)),
      llmEnabled_(window.binding(keys::llmEnabled)),
      llmProvider_(window.binding(keys::llmProvider)),
      llmModel_(window.binding(keys::llmModel)),
      externalUrl_(window.binding(keys::externalLLMURL)),
      externalModel_(window.binding(keys::externalLLMModel)),
      summaryLanguage_(window.binding(keys::summaryLanguage)),
      autoTitle_(window.binding(keys::autoGenerateTitle)),
      autoSummary_(window.binding(keys::autoGenerateSummary)),
      autoTags_(window.binding(keys::autoGenerateTags)),
      autoSentiment_(window.binding(keys::autoGenerateSentiment)),
      detailLevel_(window.binding(keys::summaryDetailLevel)),
      combinedSystem_(window.binding(keys::combinedSystemPrompt)),
      combinedUser_(window.binding(keys::combinedUserPrompt)),
      titleSystem_(window.binding(keys::titleSystemPrompt)),
      titleUser_(window.binding(keys::titleUserPrompt)),
      summarySystem_(window.binding(keys::summarySystemPrompt)),
      summaryUser_(window.binding(keys::summaryUserPrompt)),
      tagsSystem_(window.binding(keys::tagsSystemPrompt)),
      tagsUser_(window.binding(keys::tagsUserPrompt)),
      externalModels_(new QStringListModel(this)) {
  if (!deps_.server) deps_.server = llm::makeUnavailableLLMServerManager();
  // Starts and stops must all run, in order, so this lane drops nothing. Model picks have a lane
  // of their own, where an outdated pick may be dropped and a slow one does not queue in front of
  // a stop.
  serverLane_ = std::make_shared<Lane>(window.pool(), window.queue(), false);
  modelLane_ = std::make_shared<Lane>(window.pool(), window.queue(), true);

  for (auto* b : {llmEnabled_, llmProvider_}) {
    connect(b, &SettingBinding::valueChanged, this, &AiTabModel::visibilityChanged);
    // The start button depends on whether AI is enabled, so these settings announce the server
    // properties as well as the visible sections.
    connect(b, &SettingBinding::valueChanged, this, &AiTabModel::serverChanged);
  }
  connect(llmModel_, &SettingBinding::valueChanged, this, &AiTabModel::modelChanged);
  connect(externalModel_, &SettingBinding::valueChanged, this, &AiTabModel::externalChanged);
  for (auto* b : {summaryLanguage_, detailLevel_}) {
    connect(b, &SettingBinding::valueChanged, this, &AiTabModel::generationChanged);
  }

  // The manager tells on the main thread; the connection ends with the tab.
  managerChanged_ = deps_.server->changed.connect([this] { refreshServerState(); });
  // The signal reports only later changes, so the cached fields are filled once here.
  refreshServerState();
}

AiTabModel::~AiTabModel() = default;

void AiTabModel::print(const std::string& line) const {
  if (deps_.printLine) {
    deps_.printLine(line);
  } else {
    base::consoleLine(line);
  }
}

// ---------------------------------------------------------------- layout

bool AiTabModel::featuresOn() const { return llmEnabled_->boolValue(); }

// Does not ask whether AI features are on, so the server section stays visible when they are off;
// the start button and the model picker do ask.
bool AiTabModel::showEmbeddedServer() const { return llmProvider_->stringValue() == "builtin"; }

bool AiTabModel::showExternalServer() const { return featuresOn() && llmProvider_->stringValue() == "external"; }

bool AiTabModel::showBuiltinModel() const { return featuresOn() && showEmbeddedServer(); }

// The order of the appends is the order of the sections. With features off and the built-in
// provider, the result is "AI Features" and "Embedded LLM Server".
QStringList AiTabModel::visibleSections() const {
  QStringList out{QStringLiteral("AI Features")};
  if (featuresOn()) out << QStringLiteral("LLM Provider");
  if (showEmbeddedServer()) out << QStringLiteral("Embedded LLM Server");
  if (showExternalServer()) out << QStringLiteral("External Server") << QStringLiteral("Model");
  if (showBuiltinModel()) out << QStringLiteral("LLM Model");
  if (featuresOn()) {
    out << QStringLiteral("AI Output Language") << QStringLiteral("Title Generation")
        << QStringLiteral("Summary Generation") << QStringLiteral("Tag Generation")
        << QStringLiteral("Sentiment Analysis") << QStringLiteral("Notes") << QStringLiteral("Analysis Prompt")
        << QStringLiteral("Individual Regeneration Prompts");
  }
  return out;
}

QVariantList AiTabModel::providerRows() const {
  return {row(QStringLiteral("Built-in (on-device)"), QStringLiteral("builtin")),
          row(QStringLiteral("External Server (Ollama)"), QStringLiteral("external"))};
}

int AiTabModel::providerIndex() const { return indexOfValue(providerRows(), llmProvider_->value().toString()); }

QString AiTabModel::providerCaption() const {
  if (showEmbeddedServer()) return QStringLiteral(
        "Run models locally on this computer. Each model downloads once from the model hub, then works offline.");
  return QStringLiteral(
      "Connect to an external OpenAI-compatible server such as Ollama. Selected transcript and free-form prompt "
      "content may be sent to the provider you configure. Mirel does not track you.");
}

bool AiTabModel::showLocalNote() const { return showEmbeddedServer(); }

// ---------------------------------------------------------------- embedded server

QString AiTabModel::serverStatus() const {
  // A start in progress takes precedence over the cached running flag.
  if (isStartingServer()) return QStringLiteral("Starting...");
  return isRunning_ ? QStringLiteral("Running") : QStringLiteral("Stopped");
}

bool AiTabModel::showStartServerButton() const { return featuresOn() && !isRunning_ && !isStartingServer(); }

QString AiTabModel::portCaption() const {
  // Plain digits: never grouped by the locale.
  return QStringLiteral("The LLM server runs on port ") + QString::number(port_) +
         QStringLiteral(" and provides an OpenAI-compatible API.");
}

void AiTabModel::refreshServerState() {
  const bool running = deps_.server->isRunning();
  const std::optional<std::string> error = deps_.server->error();
  const int port = deps_.server->port();
  const llm::ModelLoadState state = deps_.server->modelState();
  QStringList served;
  for (const auto& [id, config] : deps_.server->models()) served << QString::fromStdString(id);
  // Server values and model values are compared as two groups, so a change in one does not make
  // QML read the other again. The fields are assigned before the signal, so its handlers already
  // see the new values.
  if (running != isRunning_ || error != serverError_ || port != port_) {
    isRunning_ = running;
    serverError_ = error;
    port_ = port;
    Q_EMIT serverChanged();
  }
  if (!(state == modelState_) || served != servedModels_) {
    modelState_ = state;
    servedModels_ = served;
    Q_EMIT modelChanged();
  }
}

void AiTabModel::startEmbeddedServer() {
  print("[Settings] Starting embedded LLM server...");
  // A counter, not a flag, because starts can queue up. With two requested, the first to finish
  // leaves the count at 1 and the second is still accounted for.
  ++startsInFlight_;
  Q_EMIT serverChanged();
  QPointer<AiTabModel> self(this);
  auto server = deps_.server;
  // The printer and the server are captured separately from the tab, so the outcome is still
  // logged when the tab has been destroyed meanwhile.
  auto printLine = deps_.printLine;
  serverLane_->run({[server] { server->start(); },
                    [self, server, printLine](std::exception_ptr failure) {
                      const std::string line =
                          failure ? "[Settings] Failed to start embedded LLM server: " + describe(failure)
                                  : "[Settings] Embedded LLM server started successfully on port " +
                                        std::to_string(server->port());
                      printLine ? printLine(line) : base::consoleLine(line);
                      if (!self) return;
                      --self->startsInFlight_;
                      self->refreshServerState();
                      // Emitted even if the refresh found nothing new, because the count of starts
                      // has changed and the status depends on it.
                      Q_EMIT self->serverChanged();
                    }});
}

void AiTabModel::stopServer(std::function<void()> then) {
  QPointer<AiTabModel> self(this);
  auto server = deps_.server;
  // The exception is ignored, so the follow-up also runs after a stop that failed. It does not run
  // once the tab is gone.
  serverLane_->run({[server] { server->stop(); },
                    [self, then = std::move(then)](std::exception_ptr) {
                      if (!self) return;
                      self->refreshServerState();
                      if (then) then();
                    }});
}

// ---------------------------------------------------------------- change handlers

void AiTabModel::setLlmEnabledByUser(bool on) {
  // Read before the write, or there would be nothing left to compare. Setting the same value again
  // neither starts nor stops the server.
  const bool old = llmEnabled_->boolValue();
  llmEnabled_->setValue(on);
  if (old != on) llmEnabledChanged(old, on);
}

void AiTabModel::setLlmProviderByUser(const QString& provider) {
  const QString old = llmProvider_->value().toString();
  llmProvider_->setValue(provider);
  if (old != provider) llmProviderChanged(old, provider);
}

void AiTabModel::setLlmModelByUser(const QString& id) {
  const QString old = llmModel_->value().toString();
  llmModel_->setValue(id);
  if (old != id) llmModelChanged(old, id);
}

void AiTabModel::llmEnabledChanged(bool oldValue, bool newValue) {
  // The store writes every change at once: nothing to flush.
  print(std::string("[Settings] llmEnabled changed from ") + (oldValue ? "true" : "false") + " to " +
        (newValue ? "true" : "false"));
  if (newValue) {
    // Enabling AI with the external provider starts nothing; disabling it queues a stop whatever
    // the provider is.
    if (llmProvider_->stringValue() == "builtin") startEmbeddedServer();
  } else {
    stopServer({});
  }
}

void AiTabModel::llmProviderChanged(const QString& oldValue, const QString& newValue) {
  print("[Settings] llmProvider changed from " + oldValue.toStdString() + " to " + newValue.toStdString());
  if (newValue == QLatin1String("builtin")) {
    startEmbeddedServer();
    return;
  }
  // The list is fetched only once the embedded server has stopped.
  QPointer<AiTabModel> self(this);
  stopServer([self] {
    if (self) self->fetchExternalModels();
  });
}

void AiTabModel::llmModelChanged(const QString&, const QString& newValue) {
  QPointer<AiTabModel> self(this);
  auto server = deps_.server;
  // A failure is not reported from here: the completion ignores the exception and shows whatever
  // state the manager holds afterwards.
  modelLane_->run({[server, id = newValue.toStdString()] { server->selectModel(id); },
                   [self](std::exception_ptr) {
                     if (self) self->refreshServerState();
                   }});
}

// ---------------------------------------------------------------- external server

QVariant AiTabModel::connectionTestResult() const {
  // QML sees three states: an invalid variant when there is no result yet, otherwise true or
  // false.
  return connectionTestResult_ ? QVariant(*connectionTestResult_) : QVariant();
}

void AiTabModel::setUseManualModelEntry(bool on) {
  if (useManualModelEntry_ == on) return;
  useManualModelEntry_ = on;
  Q_EMIT externalChanged();
}

bool AiTabModel::showExternalModelPicker() const {
  return !useManualModelEntry_ && externalModels_->rowCount() > 0;
}

QVariantList AiTabModel::externalModelRows() const {
  QVariantList rows;
  // The empty value of this row matches an empty setting, so the picker starts on the prompt. Once
  // a model is stored the row disappears and the ids begin at index 0.
  if (externalModel_->stringValue().empty()) rows.push_back(row(QStringLiteral("Select a model..."), QString()));
  for (const QString& id : externalModels_->stringList()) rows.push_back(row(id, id));
  return rows;
}

int AiTabModel::externalModelIndex() const {
  // A stored model that the server does not list gives -1, for example a name typed by hand.
  return indexOfValue(externalModelRows(), externalModel_->value().toString());
}

QString AiTabModel::defaultServerUrl() const { return QString::fromUtf8(common::defaults::externalLLMURL); }

QString AiTabModel::normalizedServerURL() const {
  return QString::fromStdString(llm::normalizedServerUrl(externalUrl_->stringValue()));
}

void AiTabModel::setExternalUrlByUser(const QString& url) {
  if (externalUrl_->value().toString() == url) return;
  externalUrl_->setValue(url);
  // Whatever is still out was asked of another URL.
  ++urlGeneration_;
  connectionTestResult_.reset();
  externalModels_->setStringList({});
  fetchModelsError_.reset();
  // Both flags are cleared here because answers for the old URL return early in applyTest() and
  // applyFetch() and would leave them set.
  isFetchingModels_ = false;
  isTestingConnection_ = false;
  Q_EMIT externalChanged();
}

void AiTabModel::testConnection() {
  const std::string base = llm::normalizedServerUrl(externalUrl_->stringValue());
  if (base.empty()) {
    connectionTestResult_ = false;
    Q_EMIT externalChanged();
    print("[Settings] Connection test: URL is empty");
    return;
  }
  const std::string address = base + "/v1/models";
  // The check covers the complete address with its path. Log lines use the redacted form of the
  // URL, not the typed text.
  if (!llm::isUsableHttpUrl(address)) {
    connectionTestResult_ = false;
    Q_EMIT externalChanged();
    print("[Settings] Connection test: invalid URL '" + llm::redactedUrl(address) + "'");
    return;
  }
  print("[Settings] Testing connection to " + llm::redactedUrl(address));
  isTestingConnection_ = true;
  // The old result goes away before the request, so it is not shown while the new test is still
  // running.
  connectionTestResult_.reset();
  Q_EMIT externalChanged();
  // Tests and fetches count separately, so starting one does not discard the answer to the other.
  // A second test does make the first one's answer outdated.
  const std::uint64_t generation = ++testGeneration_;
  const std::uint64_t urlGeneration = urlGeneration_;
  QPointer<AiTabModel> self(this);
  window_.pool()
      .submit([address, timeout = deps_.requestTimeout] { return requestModels(address, timeout, false); })
      .then(window_.queue(), [self, generation, urlGeneration](base::TaskResult<ModelsReply> r) {
        if (!self) return;
        ModelsReply reply;
        try {
          // Rethrows whatever the task threw; the reply then keeps its default kind and is shown
          // as failed.
          reply = r.get();
        } catch (const std::exception& e) {
          reply.description = e.what();
        }
        self->applyTest(generation, urlGeneration, std::move(reply));
      });
}

void AiTabModel::applyTest(std::uint64_t generation, std::uint64_t urlGeneration, ModelsReply reply) {
  // Both numbers must match: the first rejects an answer overtaken by a newer test, the second one
  // asked of a URL that has since been edited.
  if (generation != testGeneration_ || urlGeneration != urlGeneration_) return;
  bool connected = false;
  switch (reply.kind) {
    case ModelsReply::Kind::response:
      // Only status 200 counts. A server that answers 401 or 404 was reached but is reported as
      // not connected.
      connected = reply.status == 200;
      print("[Settings] Connection test: HTTP " + std::to_string(reply.status) + " \u2014 " +
            (connected ? "success" : "failed"));
      break;
    case ModelsReply::Kind::notHttp:
      print("[Settings] Connection test: received non-HTTP response");
      break;
    case ModelsReply::Kind::failed:
      print("[Settings] Connection test failed: " + reply.description);
      break;
  }
  connectionTestResult_ = connected;
  isTestingConnection_ = false;
  Q_EMIT externalChanged();
  // The test did not read the body, so the list needs a request of its own. It starts after the
  // test's state is final and announced.
  if (connected) fetchExternalModels();
}

void AiTabModel::fetchExternalModels() {
  const std::string base = llm::normalizedServerUrl(externalUrl_->stringValue());
  if (base.empty()) {
    fetchModelsError_ = QStringLiteral("Server URL is empty");
    Q_EMIT externalChanged();
    print("[Settings] Cannot fetch models: URL is empty");
    return;
  }
  const std::string address = base + "/v1/models";
  if (!llm::isUsableHttpUrl(address)) {
    fetchModelsError_ = QStringLiteral("Invalid server URL");
    Q_EMIT externalChanged();
    print("[Settings] Cannot fetch models: invalid URL '" + llm::redactedUrl(address) + "'");
    return;
  }
  print("[Settings] Fetching models from " + llm::redactedUrl(address));
  isFetchingModels_ = true;
  fetchModelsError_.reset();
  Q_EMIT externalChanged();
  // When two fetches overlap, only the later one may fill the list, whichever answer arrives
  // first.
  const std::uint64_t generation = ++fetchGeneration_;
  const std::uint64_t urlGeneration = urlGeneration_;
  QPointer<AiTabModel> self(this);
  window_.pool()
      .submit([address, timeout = deps_.requestTimeout] { return requestModels(address, timeout, true); })
      .then(window_.queue(), [self, generation, urlGeneration, base](base::TaskResult<ModelsReply> r) {
        if (!self) return;
        ModelsReply reply;
        try {
          reply = r.get();
        } catch (const std::exception& e) {
          reply.description = e.what();
        }
        self->applyFetch(generation, urlGeneration, base, std::move(reply));
      });
}

void AiTabModel::applyFetch(std::uint64_t generation, std::uint64_t urlGeneration, std::string base,
                            ModelsReply reply) {
  // An outdated answer changes nothing, not even isFetchingModels_, which by now belongs to a
  // newer fetch or was reset with the URL.
  if (generation != fetchGeneration_ || urlGeneration != urlGeneration_) return;
  isFetchingModels_ = false;
  // Sets only the message and leaves the model list and the test result as they are. It does not
  // signal, because the one externalChanged() at the end serves all branches.
  auto fail = [&](const QString& message, const std::string& line) {
    fetchModelsError_ = message;
    print("[Settings] Fetch models: " + line);
  };
  using Transport = llm::TransportError::Kind;
  if (reply.kind == ModelsReply::Kind::failed) {
    if (reply.failure == Transport::timedOut) {
      fail(QStringLiteral("Connection timed out. Is the server running?"), "connection timed out");
    } else if (reply.failure == Transport::notConnected) {
      // Uses the base URL captured with the request, so the message names the server that was
      // actually asked.
      fail(QStringLiteral("Cannot connect to server. Is it running at ") + QString::fromStdString(base) + "?",
           "cannot connect to host");
    } else {
      fail(QStringLiteral("Connection failed: ") + QString::fromStdString(reply.description), reply.description);
    }
  } else if (reply.kind == ModelsReply::Kind::notHttp) {
    fail(QStringLiteral("Invalid response from server"), "received non-HTTP response");
  } else if (reply.status != 200) {
    fail(QStringLiteral("Server returned HTTP ") + QString::number(reply.status),
         "server returned status " + std::to_string(reply.status));
  } else if (auto ids = reply.bodyTooLarge ? std::nullopt : modelIds(reply.body); !ids) {
    // A body over the size limit also ends here, without an attempt to parse it.
    fail(QStringLiteral("Could not parse model list from server response"), "failed to parse JSON response");
  } else if (ids->empty()) {
    fail(QStringLiteral("Server returned no models. Make sure you have pulled at least one model."),
         "server returned empty model list");
    // The server gave a well-formed answer, so the connection counts as working although there is
    // nothing to choose.
    connectionTestResult_ = true;
  } else {
    QStringList list;
    std::string joined;
    for (const std::string& id : *ids) {
      list << QString::fromStdString(id);
      joined += (joined.empty() ? "" : ", ") + id;
    }
    // The list is filled before a model is chosen, so handlers of the setting's change already
    // find the new model among the rows.
    externalModels_->setStringList(list);
    print("[Settings] Fetched " + std::to_string(ids->size()) + " models: " + joined);
    // Only an empty setting is filled, with the first id in code-point order. A model chosen
    // earlier stays even when the new list lacks it.
    if (externalModel_->stringValue().empty()) {
      externalModel_->setValue(list.front());
      print("[Settings] Auto-selected model: " + ids->front());
    }
    connectionTestResult_ = true;
  }
  Q_EMIT externalChanged();
}

// ---------------------------------------------------------------- built-in model

QVariantList AiTabModel::builtinModelRows() const {
  QVariantList rows;
  for (const auto& option : builtinModelOptions()) {
    const QString id = QString::fromLatin1(option.id);
    // Offers only what the manager currently serves, in the order of the option table. Before it
    // reports any model, the picker has no rows.
    if (servedModels_.contains(id)) rows.push_back(row(QString::fromUtf8(option.label), id));
  }
  return rows;
}

QString AiTabModel::speedWarningFor(const QString& id) const {
  // An empty string means no warning. It is returned when speed cannot be measured or is not known
  // yet, when the id has no known shape, and when the model fits its time-outs.
  if (!deps_.machineSpeed) return {};
  const llm::ChatModelShape* shape = llm::builtInChatModelShape(id.toStdString());
  if (!shape) return {};
  const std::optional<llm::MachineSpeed> speed = deps_.machineSpeed();
  if (!speed || llm::fitsTimeouts(*shape, *speed)) return {};
  // Name a model that does fit, if a smaller one does; beside the smallest
  // there is none to point to.
  QString next = QStringLiteral(" No built-in model finishes in time here: use an external server (Provider: "
                                "External Server) or turn off automatic generation below.");
  for (const auto& smaller : llm::builtInChatModelShapes()) {  // largest first
    // Since the shapes come largest first, the first match is the largest smaller model that fits.
    // With sizes 7, 3 and 1 and only 7 too slow, the text names 3.
    if (smaller.parameters < shape->parameters && llm::fitsTimeouts(smaller, *speed)) {
      next = QStringLiteral(" %1 finishes in time.").arg(QString::fromStdString(smaller.displayName));
      break;
    }
  }
  // The suggestion is appended after the arg() calls, so a percent sign in it is not taken for a
  // placeholder.
  return QStringLiteral("On this computer %1 is expected to need about %2 s for the longest summary request, "
                        "more than its %3 s time-out.")
             .arg(QString::fromStdString(shape->displayName))
             .arg(std::lround(llm::combinedRequestSeconds(*shape, *speed)))
             .arg(std::lround(llm::kCombinedTimeoutSeconds)) +
         next;
}

int AiTabModel::builtinModelIndex() const { return indexOfValue(builtinModelRows(), llmModel_->value().toString()); }

// Goes by the stored id alone: "llama3.2" and "llama3.2-1b" match, "deepseek-r1-8b" does not.
bool AiTabModel::builtWithLlama() const { return llmModel_->value().toString().startsWith(QLatin1String("llama")); }

QString AiTabModel::modelState() const {
  // There is no default branch, so a compiler that checks enum switches can point out a new kind;
  // the return below serves values outside the enum.
  switch (modelState_.kind) {
    case llm::ModelLoadState::Kind::idle: return QStringLiteral("idle");
    case llm::ModelLoadState::Kind::loading: return QStringLiteral("loading");
    case llm::ModelLoadState::Kind::downloading: return QStringLiteral("downloading");
    case llm::ModelLoadState::Kind::ready: return QStringLiteral("ready");
    case llm::ModelLoadState::Kind::error: return QStringLiteral("error");
  }
  return {};
}

QString AiTabModel::modelStateText() const {
  switch (modelState_.kind) {
    case llm::ModelLoadState::Kind::idle: return QStringLiteral("Not loaded");
    case llm::ModelLoadState::Kind::loading: return QStringLiteral("Loading...");
    case llm::ModelLoadState::Kind::downloading: {
      // Truncated, not rounded: progress 0.999 shows "99%", so "100%" appears only at the full
      // amount. A NaN or infinite value becomes 0, because converting it to an integer would be
      // undefined.
      const double percent = std::trunc(modelState_.progress * 100);
      return QString::number(static_cast<long long>(std::isfinite(percent) ? percent : 0)) + "%";
    }
    case llm::ModelLoadState::Kind::ready: return QStringLiteral("Ready");
    case llm::ModelLoadState::Kind::error: return QStringLiteral("Error");
  }
  return {};
}

// The property is addressed by name, so the text must match the window's property exactly: Qt
// would quietly create a dynamic property for a misspelt one.
void AiTabModel::showModelLicensesAction() { window_.setProperty("showModelLicenses", true); }

// ---------------------------------------------------------------- output and generation

QVariantList AiTabModel::outputLanguageRows() const {
  // "auto" is not part of the shared language list and takes row 0, which shifts each language
  // down by one.
  QVariantList rows{row(QStringLiteral("Auto (match transcript)"), QStringLiteral("auto"))};
  for (const auto& option : common::Constants::languageOptions()) {
    rows.push_back(row(QString::fromStdString(option.name), QString::fromStdString(option.code)));
  }
  return rows;
}

int AiTabModel::outputLanguageIndex() const {
  const std::string stored = summaryLanguage_->stringValue();
  if (stored == "auto") return 0;
  const auto& options = common::Constants::languageOptions();
  for (std::size_t i = 0; i < options.size(); ++i) {
    // Adds 1 for the leading "auto" row: the language at position 2 in the list is row 3. An
    // unknown code gives -1.
    if (options[i].code == stored) return static_cast<int>(i) + 1;
  }
  return -1;
}

QVariantList AiTabModel::detailLevelRows() const {
  return {row(QStringLiteral("Basic"), QStringLiteral("basic")),
          row(QStringLiteral("Detailed"), QStringLiteral("detailed"))};
}

int AiTabModel::detailLevelIndex() const { return indexOfValue(detailLevelRows(), detailLevel_->value().toString()); }

QString AiTabModel::detailLevelDescription() const {
  const std::string level = detailLevel_->stringValue();
  if (level == "basic") {
    return QStringLiteral("Thorough bullet-point summary capturing all topics, decisions, names, and key details.");
  }
  if (level == "detailed") {
    return QStringLiteral(
        "Comprehensive multi-section summary with sub-bullets, specific quotes, all names/numbers/dates, and full "
        "context. Serves as a complete reference.");
  }
  // An unknown level has no description and no selected row, although the prompt resets treat it
  // as basic.
  return {};
}

// ---------------------------------------------------------------- prompt resets

void AiTabModel::writePair(SettingBinding* system, std::string_view systemText, SettingBinding* user,
                           std::string_view userText) {
  // A string_view need not end in a zero byte, so the length is passed along with the pointer.
  system->setValue(QString::fromUtf8(systemText.data(), static_cast<qsizetype>(systemText.size())));
  user->setValue(QString::fromUtf8(userText.data(), static_cast<qsizetype>(userText.size())));
}

void AiTabModel::resetAnalysisPrompts() {
  // The level is read at the moment of the reset, and both halves of the pair use it, so the
  // system and user prompts match each other.
  const Level level = detailLevel_->stringValue() == "detailed" ? Level::detailed : Level::basic;
  writePair(combinedSystem_, common::builtInPrompt(PromptRequest::combinedAnalysis, PromptRole::system, level),
            combinedUser_, common::builtInPrompt(PromptRequest::combinedAnalysis, PromptRole::user, level));
}

void AiTabModel::resetSummaryPrompts() {
  const Level level = detailLevel_->stringValue() == "detailed" ? Level::detailed : Level::basic;
  writePair(summarySystem_, common::builtInPrompt(PromptRequest::summary, PromptRole::system, level), summaryUser_,
            common::builtInPrompt(PromptRequest::summary, PromptRole::user, level));
}

void AiTabModel::resetTitlePrompts() {
  // Titles and tags have one built-in text each, so the detail level plays no part in their
  // resets.
  writePair(titleSystem_, common::defaultTitleSystemPrompt, titleUser_, common::defaultTitleUserPrompt);
}

void AiTabModel::resetTagsPrompts() {
  writePair(tagsSystem_, common::defaultTagsSystemPrompt, tagsUser_, common::defaultTagsUserPrompt);
}

}  // namespace mirel::ui::settings
