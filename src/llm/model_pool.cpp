/*
 * Keeps loaded chat models in memory and lets callers run an operation on one of them under a
 * limit on concurrent runs. A run queues with a ticket, takes a slot, gets the container from the
 * cache or a load, gives a fresh runner to the operation and then frees the slot, also on failure.
 * The shared state sits in one State struct behind one mutex, with one condition variable for
 * freed slots, queue changes and ended loads. The mutex is released during a load and during the
 * operation, so a run of another model can go on meanwhile.
 */
#include "llm/model_pool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <utility>

#include "base/logging.h"
#include "common/model_licenses.h"
#include "llm/deepseek_template.h"
#include "llm/model_pool_error.h"

namespace mirel::llm {

namespace {

// Stream formatting drops trailing zeros: 0.5 gives "0.5", where std::to_string would give
// "0.500000".
std::string decimal(double x) {
  std::ostringstream s;
  s << x;
  return s.str();
}

}  // namespace

struct ModelPool::State : std::enable_shared_from_this<State> {
  // Held by shared_ptr from the loading thread, its waiters and the progress callback, so it stays
  // readable after its entry leaves loads. A load ends with either result or error set, not both.
  struct Load {
    bool done = false;
    bool ended = false;     // ready or error told: no progress after it
    bool unloaded = false;  // an unload came during the load: serve, do not cache
    std::shared_ptr<ModelContainer> result;
    std::exception_ptr error;
  };
  struct Waiter {
    std::uint64_t ticket;
    std::string id;
  };

  Options options;
  // Not recursive: code that runs under it must not call a pool method that locks again.
  mutable std::mutex mutex;
  // Waiters with different conditions share it, so it is signalled with notify_all; notify_one
  // could wake a thread that cannot go on.
  std::condition_variable changed;
  std::map<std::string, std::shared_ptr<ModelContainer>> cache;
  // Ids that hold a slot. An id enters before its model is loaded, and canRun refuses a second run
  // of it, so a set is enough.
  std::set<std::string> running;
  int runningInferences = 0;
  std::map<std::string, double> lastAccess;
  std::map<std::string, StateCallback> callbacks;
  std::map<std::string, std::shared_ptr<Load>> loads;
  // A model's last failed load, and the first ticket issued after it ended:
  // runs that were already waiting get that failure instead of loading again.
  struct Failure {
    std::exception_ptr error;
    std::uint64_t before;
  };
  std::map<std::string, Failure> failures;
  // Stays in ticket order, because the ticket is drawn and pushed under one lock.
  std::vector<Waiter> waiting;
  std::uint64_t nextTicket = 0;
  base::Logger log{"ModelPool", "com.velkor.mirel"};

  // Called both with and without the mutex held, so the sink must cope with calls from several
  // threads and must not call back into the pool.
  void trace(const std::string& line) const { options.trace(line); }
  // Call under the lock. The callback runs while the mutex is held, which keeps its states in
  // order but means it would deadlock by calling the pool.
  void tell(const std::string& id, const ModelLoadState& s) {
    if (auto it = callbacks.find(id); it != callbacks.end() && it->second) it->second(s);
  }
  // With "llama3.2" running and one slot free, "qwen3" can run but a second "llama3.2" cannot.
  bool canRun(const std::string& id) const { return runningInferences < kMaxConcurrentInferences && !running.contains(id); }

  // Takes the mutex itself, so the caller must not hold it.
  void releaseSlot(const std::string& id) {
    std::lock_guard lock(mutex);
    runningInferences = std::max(0, runningInferences - 1);
    running.erase(id);
    trace("[ModelPool] Released slot for model: " + id);
    changed.notify_all();
  }

  // Under the lock.
  void evictModels() {
    const double now = options.now();
    // A copy, because the loop erases from lastAccess as it goes.
    const auto times = lastAccess;
    for (const auto& [id, t] : times) {
      if (now - t > kMaxIdleSeconds && !running.contains(id)) {
        log.info("Evicting idle model: %s", id);
        cache.erase(id);
        lastAccess.erase(id);
      }
    }
    // Makes room for one more: with two models cached, last used at 100 and 150, the one from 100
    // goes and one place is free. Each turn removes an entry from lastAccess, so the loop ends
    // even when that id was no longer cached.
    while (static_cast<int>(cache.size()) >= kMaxCacheSize) {
      const std::string* oldest = nullptr;
      double oldestTime = 0;
      for (const auto& [id, t] : lastAccess) {
        if (running.contains(id)) continue;
        if (!oldest || t < oldestTime) oldest = &id, oldestTime = t;
      }
      // What is left is in use. The cache may then grow past kMaxCacheSize, as when a third model
      // is preloaded during two runs.
      if (!oldest) break;
      // Copied, since oldest points at a map key that the erase below destroys.
      const std::string id = *oldest;
      log.info("Evicting LRU model: %s", id);
      cache.erase(id);
      lastAccess.erase(id);
    }
    if (cache.empty()) options.loader->clearBufferCache();
  }

  // Takes the mutex itself and blocks until the model is there or its load has failed. A cache hit
  // does not renew lastAccess; runOperation does that for its runs.
  std::shared_ptr<ModelContainer> getOrLoadModel(const std::string& id) {
    std::unique_lock lock(mutex);
    if (auto it = cache.find(id); it != cache.end()) {
      log.debug("Using cached model: %s", id);
      return it->second;
    }
    if (auto it = loads.find(id); it != loads.end()) {
      // One load per model: share the one under way.
      const std::shared_ptr<Load> load = it->second;
      changed.wait(lock, [&] { return load->done; });
      if (load->error) std::rethrow_exception(load->error);
      return load->result;
    }
    evictModels();
    const auto& table = builtInModels();
    const auto entry = table.find(id);
    if (entry == table.end()) throw ModelPoolError::unknownModel(id);
    const ModelConfig config = entry->second;
    auto load = std::make_shared<Load>();
    // Registered before the lock is dropped, so a second caller arriving during the load finds it
    // and waits instead of loading twice.
    loads[id] = load;
    trace("[ModelPool] Loading model: " + id + " (" + config.huggingFaceId + ")");
    log.info("Loading model: %s (%s)", id, config.huggingFaceId);
    tell(id, ModelLoadState::loading());
    trace("[ModelPool] Making the model configuration for " + config.huggingFaceId + " at revision main");
    // The progress callback takes the mutex, so holding it through the load would deadlock a
    // loader that reports on this thread, and would stall the other runs.
    lock.unlock();

    std::shared_ptr<ModelContainer> container;
    std::string failure;
    try {
      trace("[ModelPool] Model configuration made, loading the container...");
      // Weak, so a callback the loader keeps does not keep the pool's state alive; progress after
      // the pool is gone is ignored.
      const std::weak_ptr<State> weak = weak_from_this();
      ModelLoader::Loaded loaded = options.loader->load(config, [weak, load, id](double fraction) {
        const auto self = weak.lock();
        if (!self) return;
        self->trace("[ModelPool] Download progress for " + id + ": " + decimal(fraction));
        std::lock_guard lock(self->mutex);
        // Tested under the same lock that sets it, so progress arriving late cannot follow ready
        // or error.
        if (!load->ended) self->tell(id, ModelLoadState::downloading(fraction));
      });
      if (!loaded.container) throw std::runtime_error("the runtime gave no model");
      options.installLicenses(id, loaded.snapshotFolder);
      // Moved only after the licences are in place: if installing them throws, container stays
      // null and the load counts as failed.
      container = std::move(loaded.container);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }

    lock.lock();
    // The lock is held from here until result or error is filled in, so a waiter that sees done
    // also sees the outcome.
    load->ended = true;
    load->done = true;
    loads.erase(id);
    // The container decides, not the text, since an exception may have an empty description.
    if (!container) {
      trace("[ModelPool] Failed to load model " + id + ": " + failure);
      log.error("Failed to load model %s: %s", id, failure);
      tell(id, ModelLoadState::error(failure));
      load->error = std::make_exception_ptr(ModelPoolError::loadFailed(id, failure));
      // Tickets below nextTicket are already issued. If it is 7, waiting runs up to ticket 6 get
      // this error and ticket 7 loads again. An old entry may stay after a later success, because
      // new tickets are never below it.
      failures[id] = {load->error, nextTicket};
      changed.notify_all();
      std::rethrow_exception(load->error);
    }
    trace("[ModelPool] Container loaded successfully");
    load->result = container;
    if (!load->unloaded) {
      cache[id] = container;
      lastAccess[id] = options.now();
    }
    log.info("Model loaded successfully: %s", id);
    trace("[ModelPool] Model cached and ready: " + id);
    tell(id, ModelLoadState::ready());
    changed.notify_all();
    return container;
  }
};

ModelPool::ModelPool(Options options) : state_(std::make_shared<State>()) {
  if (!options.now) {
    options.now = [] {
      // A steady clock, so changes to the system time cannot make a model look idle or recently
      // used.
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
  }
  if (!options.trace) {
    options.trace = [](const std::string& line) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    };
  }
  if (!options.installLicenses) {
    options.installLicenses = [](const std::string& id, const std::filesystem::path& folder) {
      common::ModelLicenses::installLicenseDocumentsForModel(id, folder);
    };
  }
  // Checked last but before anything reaches the state; a loader has no default.
  if (!options.loader) throw std::invalid_argument("ModelPool needs a loader");
  state_->options = std::move(options);
}

ModelPool::~ModelPool() = default;

const std::map<std::string, ModelConfig>& ModelPool::builtInModels() {
  // Built once on first use and never changed, so references and iterators into it can be used
  // without the lock.
  static const std::map<std::string, ModelConfig> table = [] {
    std::map<std::string, ModelConfig> t;
    for (ModelConfig c : {
             // The id is the key callers use and need not match the repository: "qwen3" loads a
             // Qwen 2.5 7B snapshot.
             ModelConfig{"qwen3", "mlx-community/Qwen2.5-7B-Instruct-4bit", "Qwen 2.5 7B", "4.3 GB", {}},
             ModelConfig{"qwen3-1.7b", "mlx-community/Qwen2.5-1.5B-Instruct-4bit", "Qwen 2.5 1.5B", "938 MB", {}},
             ModelConfig{"llama3.2", "mlx-community/Llama-3.2-3B-Instruct-4bit", "Llama 3.2 3B", "1.7 GB", {}},
             ModelConfig{"llama3.2-1b", "mlx-community/Llama-3.2-1B-Instruct-4bit", "Llama 3.2 1B", "876 MB", {}},
             ModelConfig{"deepseek-r1-8b", "mlx-community/DeepSeek-R1-Distill-Qwen-7B-4bit", "DeepSeek R1 7B", "4.5 GB",
                         std::string(kDeepSeekChatTemplate)},
         }) {
      t.emplace(c.id, c);
    }
    return t;
  }();
  return table;
}

std::map<std::string, ModelConfig> ModelPool::supportedModels() { return builtInModels(); }

// Blocks through queue, load and operation. Exceptions from the load or the operation reach the
// caller after the slot is freed.
void ModelPool::runOperation(const std::string& id, const Operation& operation, std::stop_token stop) {
  State& s = *state_;
  s.trace("[ModelPool] >>> run() ENTRY for model: " + id);
  const auto& table = builtInModels();
  const auto entry = table.find(id);
  if (entry == table.end()) throw ModelPoolError::unknownModel(id);
  {
    // Made before the lock: it runs at once when the stop is already asked.
    std::stop_callback wake(stop, [&s] {
      // Locking first closes the gap between a waiter's stop test and its wait; without it the
      // signal could fall in between and be missed.
      std::lock_guard l(s.mutex);
      s.changed.notify_all();
    });
    // Declared after wake so that it unlocks first. The destructor of wake waits for a callback
    // running on another thread, and that callback may need this mutex.
    std::unique_lock lock(s.mutex);
    const std::uint64_t ticket = s.nextTicket++;
    s.waiting.push_back({ticket, id});
    // Needed on each way out of the loop, under the lock: a ticket left behind would hold back
    // later ones whenever its model could run.
    auto leave = [&] {
      s.waiting.erase(std::find_if(s.waiting.begin(), s.waiting.end(), [&](auto& w) { return w.ticket == ticket; }));
      s.changed.notify_all();
    };
    bool announced = false;  // one line when the wait starts; "Got slot" ends it
    while (true) {
      // A load that failed while this run waited is its answer too: a queue
      // of runs must not retry a slow failing load one after another.
      if (auto f = s.failures.find(id); f != s.failures.end() && ticket < f->second.before) {
        leave();
        std::rethrow_exception(f->second.error);
      }
      // A freed slot goes to the earliest waiter that can use it.
      bool earlier = false;
      // If ticket 4 wants a model that is already running and ticket 5 wants another, ticket 5 may
      // pass, because ticket 4 could not use the slot.
      for (const auto& w : s.waiting)
        if (w.ticket < ticket && s.canRun(w.id)) earlier = true;
      if (s.canRun(id) && !earlier) break;
      if (!std::exchange(announced, true)) {
        s.trace("[ModelPool] Waiting for slot... runningInferences=" + std::to_string(s.runningInferences) +
                ", modelRunning=" + (s.running.contains(id) ? "true" : "false"));
      }
      if (!stop.stop_requested()) s.changed.wait_for(lock, std::chrono::milliseconds(50));
      if (stop.stop_requested()) {
        leave();
        throw CancellationError();
      }
    }
    leave();
    s.trace("[ModelPool] Got slot, starting inference");
    // Taken under the same lock as the test above, so no other waiter can claim the slot in
    // between.
    ++s.runningInferences;
    s.running.insert(id);
    s.trace("[ModelPool] Getting or loading model...");
  }
  // This reference keeps the model alive for the whole run, even if unloadModel drops it from the
  // cache.
  std::shared_ptr<ModelContainer> container;
  try {
    container = s.getOrLoadModel(id);
  } catch (...) {
    s.releaseSlot(id);
    throw;
  }
  {
    std::lock_guard lock(s.mutex);
    s.trace("[ModelPool] Model loaded/retrieved");
    // Idle time counts from the start of a run; until its end, running protects the model from
    // eviction.
    s.lastAccess[id] = s.options.now();
    s.trace("[ModelPool] Creating runner and executing operation...");
  }
  std::unique_ptr<ModelRunner> runner;
  try {
    runner = container->makeRunner();
    operation(*runner, entry->second);
  } catch (...) {
    // The runner goes before the slot, so another run of this model cannot start while this runner
    // still exists.
    runner.reset();
    s.releaseSlot(id);
    throw;
  }
  s.trace("[ModelPool] Operation completed");
  runner.reset();
  s.releaseSlot(id);
}

std::vector<ModelConfig> ModelPool::availableModels() const {
  std::vector<ModelConfig> out;
  for (const auto& [id, c] : builtInModels()) out.push_back(c);  // std::map: sorted by id
  return out;
}

// False for a model still loading, and for one unloaded while a run is using it.
bool ModelPool::isModelLoaded(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  return state_->cache.contains(id);
}

std::optional<ModelConfig> ModelPool::getModelConfig(const std::string& id) const {
  const auto& table = builtInModels();
  if (auto it = table.find(id); it != table.end()) return it->second;
  return std::nullopt;
}

void ModelPool::preloadModel(const std::string& id) { state_->getOrLoadModel(id); }

// Drops only the pool's own reference, so a run under way finishes on its container. A load under
// way is marked, and its result is served but not cached.
void ModelPool::unloadModel(const std::string& id) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  s.cache.erase(id);
  s.lastAccess.erase(id);
  if (auto it = s.loads.find(id); it != s.loads.end()) it->second->unloaded = true;
  s.options.loader->clearBufferCache();
  s.log.info("Unloaded model: %s", id);
}

void ModelPool::unloadAllModels() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  s.cache.clear();
  s.lastAccess.clear();
  for (auto& [id, load] : s.loads) load->unloaded = true;
  s.options.loader->clearBufferCache();
  s.log.info("Unloaded all models");
}

// Replaces an earlier callback and hears only later changes; the current state is not replayed.
void ModelPool::setStateCallback(const std::string& id, StateCallback callback) {
  std::lock_guard lock(state_->mutex);
  state_->callbacks[id] = std::move(callback);
}

// Callbacks run under this mutex, so once this returns the removed one is not running and will not
// be called again.
void ModelPool::removeStateCallback(const std::string& id) {
  std::lock_guard lock(state_->mutex);
  state_->callbacks.erase(id);
}

int ModelPool::runningInferences() const {
  std::lock_guard lock(state_->mutex);
  return state_->runningInferences;
}

std::set<std::string> ModelPool::runningModels() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

std::vector<std::string> ModelPool::cachedModels() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& [id, c] : state_->cache) out.push_back(id);
  return out;
}

}  // namespace mirel::llm
