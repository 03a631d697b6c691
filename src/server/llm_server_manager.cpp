/*
 * Runs the embedded server and keeps track of the chosen model and its load state. start() binds a
 * new ServerManager and stop() takes it down, while the pool reports on the selected model through
 * a registered callback. mutex_ guards the fields and is released for slow work such as binding,
 * joining and loading; lifecycle_ puts stop() and model changes one after another and is taken
 * before mutex_. Listeners hear of changes through the main queue, in tasks that hold the manager
 * weakly.
 */
#include "server/llm_server_manager.h"

#include <cstdio>

#include "base/event_bus.h"
#include "base/logging.h"
#include "common/constants.h"
#include "common/settings_keys.h"
#include "server/server_manager.h"

namespace mirel::server {

namespace {

const base::Logger& logger() {
  static const base::Logger log{"LLMServerManager", "com.velkor.mirel"};
  return log;
}

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

// A stored model id replaces the default without a check against the pool. No callback is
// registered here: weak_from_this() is empty until a shared_ptr owns the object, hence create()
// and attach().
LLMServerManagerImpl::LLMServerManagerImpl(Dependencies deps) : deps_(std::move(deps)) {
  if (!deps_.pool || !deps_.queue) throw std::invalid_argument("LLMServerManager needs a model pool and a main queue");
  selected_ = "qwen3";
  if (deps_.settings) {
    if (auto stored = deps_.settings->string(common::keys::llmModel)) selected_ = *stored;
  }
}

std::shared_ptr<LLMServerManagerImpl> LLMServerManagerImpl::create(Dependencies deps) {
  auto manager = std::make_shared<LLMServerManagerImpl>(std::move(deps));
  manager->attach();
  return manager;
}

// By now no shared_ptr is left, so weak.lock() fails in the callbacks and in tasks still queued.
// The server is moved out first so that its stop() runs without mutex_.
LLMServerManagerImpl::~LLMServerManagerImpl() {
  std::unique_ptr<ServerManager> server;
  {
    std::lock_guard lock(mutex_);
    server = std::move(server_);
  }
  if (server) server->stop();
}

void LLMServerManagerImpl::attach() { registerCallback(selectedModel()); }

void LLMServerManagerImpl::registerCallback(const std::string& id) {
  const std::weak_ptr<LLMServerManagerImpl> weak = weak_from_this();
  deps_.pool->setStateCallback(id, [weak](const llm::ModelLoadState& state) {
    if (auto self = weak.lock()) self->setModelState(state);
  });
}

void LLMServerManagerImpl::setModelState(llm::ModelLoadState state) {
  // Through the main queue, so the pool's reports and the preload's own
  // outcome land in the order they were made.
  const std::weak_ptr<LLMServerManagerImpl> weak = weak_from_this();
  deps_.queue->post([weak, state = std::move(state)] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      // Repeats are dropped, so loading, loading, ready emits twice. The lock ends before emit(),
      // since a listener may call modelState(), which takes mutex_ too.
      if (self->modelState_ == state) return;
      self->modelState_ = state;
    }
    self->changed.emit();
  });
}

void LLMServerManagerImpl::notifyChanged() {
  const std::weak_ptr<LLMServerManagerImpl> weak = weak_from_this();
  deps_.queue->post([weak] {
    if (auto self = weak.lock()) self->changed.emit();
  });
}

void LLMServerManagerImpl::post(std::string_view notification) {
  if (!deps_.postNotifications) return;
  // The name is copied because the view may not outlive the queued task. The manager is not
  // captured, so the notification goes out even if it is gone by then.
  deps_.queue->post([name = std::string(notification)] { base::EventBus::shared().post(name); });
}

void LLMServerManagerImpl::serverClosedByItself(const ServerManager* which) {
  {
    std::lock_guard lock(mutex_);
    // A late report from a server already replaced, or moved out by stop(), does not match server_
    // and is ignored, so a stop is not announced twice.
    if (server_.get() != which || !running_) return;
    running_ = false;  // the stopped server object stays until the next start or stop
  }
  logger().error("The embedded server closed by itself");
  notifyChanged();
  post(common::Constants::llmServerDidStop);
}

void LLMServerManagerImpl::start() {
  std::unique_lock lock(mutex_);
  say(std::string("[LLMServerManager] start() called, isRunning=") + (running_ ? "true" : "false"));
  if (binding_) {
    // A start during a bind shares its outcome.
    bindDone_.wait(lock, [&] { return !binding_; });
    // The waiter gets the same exception as the start that did the binding; bindError_ is set
    // under the lock in the same step that clears binding_.
    if (bindError_) std::rethrow_exception(bindError_);
    return;
  }
  if (running_ && server_ && !server_->isRunning()) {
    running_ = false;  // closed by itself, not yet heard of
  }
  if (running_) {
    logger().error("Server already running");
    say("[LLMServerManager] Server already running, returning");
    return;
  }
  logger().info("Starting LLM server on %s:%ld", deps_.host, static_cast<long>(deps_.port));
  say("[LLMServerManager] Starting LLM server on " + deps_.host + ":" + std::to_string(deps_.port));
  const bool errorChanged = !error_.empty();
  error_.clear();
  // Until this clears, other starts and stops wait on bindDone_, so the lock can be released while
  // the old server is destroyed and the new one binds.
  binding_ = true;
  std::unique_ptr<ServerManager> previous = std::move(server_);
  lock.unlock();
  previous.reset();  // joins its threads outside the lock

  say("[LLMServerManager] Creating ServerManager...");
  auto server = std::make_unique<ServerManager>(deps_.host, deps_.port, deps_.pool);
  const std::weak_ptr<LLMServerManagerImpl> weak = weak_from_this();
  const ServerManager* raw = server.get();
  server->setOnClosed([weak, raw] {
    if (auto self = weak.lock()) self->serverClosedByItself(raw);
  });
  say("[LLMServerManager] Calling startInBackground()...");
  try {
    server->startInBackground();
  } catch (const std::exception& e) {
    const std::string description = e.what();
    lock.lock();
    error_ = description;
    // The failed server is kept with running_ still false, so stop() leaves it alone and a later
    // start() destroys it through previous.
    server_ = std::move(server);
    binding_ = false;
    bindError_ = std::current_exception();
    lock.unlock();
    bindDone_.notify_all();
    logger().error("Failed to start LLM server: %s", description);
    say("[LLMServerManager] Failed to start LLM server: " + description);
    notifyChanged();
    throw;
  }
  say("[LLMServerManager] startInBackground() completed");
  lock.lock();
  server_ = std::move(server);
  running_ = true;
  binding_ = false;
  bindError_ = nullptr;
  lock.unlock();
  bindDone_.notify_all();
  (void)errorChanged;
  logger().info("LLM server started successfully");
  say("[LLMServerManager] LLM server started successfully");
  notifyChanged();
  syncModelState();
  post(common::Constants::llmServerDidStart);
}

void LLMServerManagerImpl::stop() {
  std::lock_guard single(lifecycle_);
  std::unique_lock lock(mutex_);
  // A stop during a bind waits for it, then stops what it bound.
  bindDone_.wait(lock, [&] { return !binding_; });
  if (!running_) {
    logger().debug("Server not running, nothing to stop");
    return;
  }
  logger().info("Stopping LLM server");
  // With server_ empty, a close reported during the stop fails the identity test in
  // serverClosedByItself() and is not taken for a server that closed by itself.
  std::unique_ptr<ServerManager> server = std::move(server_);
  lock.unlock();
  if (server) server->stop();
  server.reset();
  lock.lock();
  // Cleared only once the server is destroyed, so isRunning() stays true while it shuts down. The
  // models are unloaded after that, when this server can no longer be using them.
  running_ = false;
  lock.unlock();
  deps_.pool->unloadAllModels();
  logger().info("LLM server stopped");
  notifyChanged();
  post(common::Constants::llmServerDidStop);
}

bool LLMServerManagerImpl::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::optional<std::string> LLMServerManagerImpl::error() const {
  std::lock_guard lock(mutex_);
  if (error_.empty()) return std::nullopt;
  return error_;
}

llm::ModelLoadState LLMServerManagerImpl::modelState() const {
  std::lock_guard lock(mutex_);
  return modelState_;
}

std::string LLMServerManagerImpl::selectedModel() const {
  std::lock_guard lock(mutex_);
  return selected_;
}

// A std::exception from the load ends as the error state, not in the caller. The id is read once,
// so a selection changed meanwhile does not alter what is loaded.
void LLMServerManagerImpl::preloadSelectedModel() {
  const std::string id = selectedModel();
  setModelState(llm::ModelLoadState::loading());
  try {
    deps_.pool->preloadModel(id);
    setModelState(llm::ModelLoadState::ready());
  } catch (const std::exception& e) {
    setModelState(llm::ModelLoadState::error(e.what()));
    logger().error("Failed to preload model: %s", std::string(e.what()));
  }
}

// Callers must hold lifecycle_ but not mutex_, which is taken in here. The old model's callback is
// removed before its unload, so the unload cannot report into the state of the new choice.
bool LLMServerManagerImpl::adoptLocked(const std::string& id) {
  const std::string old = selectedModel();
  if (id == old) return false;
  logger().info("Changing model from %s to %s", old, id);
  deps_.pool->removeStateCallback(old);
  deps_.pool->unloadModel(old);
  {
    std::lock_guard lock(mutex_);
    selected_ = id;
  }
  if (deps_.settings) deps_.settings->setString(common::keys::llmModel, id);
  registerCallback(id);
  return true;
}

void LLMServerManagerImpl::selectModel(const std::string& id) {
  {
    // Released before the preload, so a long load does not hold up stop() or another selection.
    std::lock_guard single(lifecycle_);
    adoptLocked(id);
  }
  preloadSelectedModel();
}

void LLMServerManagerImpl::adoptModel(const std::string& id) {
  std::lock_guard single(lifecycle_);
  adoptLocked(id);
}

void LLMServerManagerImpl::syncModelState() {
  // A snapshot, applied later on the queue. When it is false, a loading state is kept, since a
  // preload may be under way, while ready or error becomes idle.
  const bool loaded = deps_.pool->isModelLoaded(selectedModel());
  const std::weak_ptr<LLMServerManagerImpl> weak = weak_from_this();
  deps_.queue->post([weak, loaded] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      llm::ModelLoadState next = self->modelState_;
      if (loaded) next = llm::ModelLoadState::ready();
      else if (self->modelState_.kind != llm::ModelLoadState::Kind::loading) next = llm::ModelLoadState::idle();
      if (next == self->modelState_) return;
      self->modelState_ = next;
    }
    self->changed.emit();
  });
}

std::map<std::string, llm::ModelConfig> LLMServerManagerImpl::models() const {
  std::map<std::string, llm::ModelConfig> byId;
  for (auto& model : deps_.pool->availableModels()) byId.emplace(model.id, std::move(model));
  return byId;
}

bool LLMServerManagerImpl::isModelLoaded(const std::string& id) const { return deps_.pool->isModelLoaded(id); }

std::string LLMServerManagerImpl::baseURL() const { return "http://" + deps_.host + ":" + std::to_string(deps_.port); }

int LLMServerManagerImpl::boundPort() const {
  std::lock_guard lock(mutex_);
  // Also 0 during a bind, when start() has moved server_ out.
  return server_ && running_ ? server_->boundPort() : 0;
}

}  // namespace mirel::server
