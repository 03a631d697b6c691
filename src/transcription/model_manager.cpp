/*
 * Keeps the list of speech models, fetches, selects and deletes them, and reports changes through
 * events and callbacks. The list in models_ is rebuilt from the built-in rows, the custom list on
 * disk and active_, which holds the downloads under way. A transfer runs on the task pool; its
 * progress and result come back through the main queue, where models_ and active_ are changed and
 * the caller is answered. A second request for a model already being fetched polls until the first
 * one ends. Code that needs the folder synchronously waits off the main thread in awaitFolder.
 */
#include "transcription/model_manager.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <system_error>

#include "base/atomic_file.h"
#include "base/iso8601.h"
#include "common/constants.h"
#include "common/model_licenses.h"
#include "common/model_paths.h"
#include "common/settings_keys.h"
#include "hub/hub_client.h"
#include "platform/coreml/coreml_runtime.h"
#include "transcription/embedding_gemma/embedding_gemma_download.h"
#include "transcription/model_error.h"

namespace mirel::transcription {

namespace fs = std::filesystem;
using Type = TranscriptionEngineType;

namespace {

// The id is what the settings store and what lookups compare; the last field names the model's
// folder where that differs from the id. The order matters: rows are listed in it, and after the
// selected model is deleted the first downloaded row becomes the selection.
std::vector<ModelManager::Definition> builtInDefinitions() {
  return {
      {"none", "None", "Audio-only (no live transcription)", "\u2014", Type::none, std::nullopt},
      {"voxtral", "Voxtral Mini", "Realtime multilingual ASR (MLX)", "~3.6GB", Type::voxtral, std::nullopt},
      {"embedding-gemma", "Embedding Gemma", "Fast English-only ASR \u00b7 needs a Core ML runtime", "~715MB",
       Type::embeddingGemma, std::nullopt},
      {"tiny", "Whisper Tiny", "Fastest, lowest accuracy", "~40MB", Type::whisper, std::nullopt},
      {"base", "Whisper Base", "Balanced speed/accuracy", "~140MB", Type::whisper, std::nullopt},
      {"small", "Whisper Small", "Good accuracy", "~460MB", Type::whisper, std::nullopt},
      {"medium", "Whisper Medium", "Very accurate", "~1.5GB", Type::whisper, std::nullopt},
      {"large-v3", "Whisper Large v3", "Highest accuracy", "~3GB", Type::whisper, std::nullopt},
      {"small.en", "Whisper Small English", "Optimized for English", "~460MB", Type::whisper, std::nullopt},
      {"large-v3-v20240930", "Whisper Large v3 (Updated)", "Improved Sept 2024 large model", "~3GB",
       Type::whisper, "openai_whisper-large-v3-v20240930"},
      {"large-v3-v20240930_626MB", "Large v3 Compressed", "Large accuracy, small download", "~626MB",
       Type::whisper, "openai_whisper-large-v3-v20240930_626MB"},
      {"large-v3-v20240930_turbo_632MB", "Large v3 Turbo Compressed", "Fast + compressed, great value",
       "~632MB", Type::whisper, "openai_whisper-large-v3-v20240930_turbo_632MB"},
      {"distil-large-v3_594MB", "Distil Whisper Large v3", "Distilled large model, fast + accurate", "~594MB",
       Type::whisper, "distil-whisper_distil-large-v3_594MB"},
  };
}

// Rethrowing is the standard way to look inside an exception_ptr. Something thrown that is not a
// std::exception carries no text, so it gets a fixed one.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

// config.json is taken as the sign that a folder holds a model. With the error code, a path that
// cannot be examined counts as having none instead of throwing.
bool hasConfig(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / "config.json", ec);
}

// `path` resolved through links, when it lies strictly inside `root`.
bool isStrictlyInside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  // canonical needs an existing path and follows links, so a link inside the root that points
  // elsewhere is judged by its target.
  const fs::path canonicalPath = fs::canonical(path, ec);
  if (ec) return false;
  const fs::path canonicalRoot = fs::canonical(root, ec);
  if (ec) return false;
  // Whole path components are compared, not characters: /a/models2 is not inside /a/models,
  // because the two differ before the root's components run out. The root itself fails the second
  // test, since no component of the path is left over.
  auto [rootEnd, pathAt] = std::mismatch(canonicalRoot.begin(), canonicalRoot.end(), canonicalPath.begin(),
                                         canonicalPath.end());
  return rootEnd == canonicalRoot.end() && pathAt != canonicalPath.end();
}

}  // namespace

// The manager is built by the first call, and the language lets only one thread run that
// initialiser while others wait for it.
ModelManager& ModelManager::shared() {
  static ModelManager* instance = [] {
    // The EmbeddingGemma row is listed only where a Core ML runtime can run it.
    Dependencies deps;
    // Asked once, so a runtime that becomes available later does not bring the row in until the
    // process starts again.
    deps.embeddingGemmaSupported = platform::coreml::systemRuntime()->available();
    deps.embeddingGemmaInstalled = [](const fs::path& folder) {
      return EmbeddingGemmaDownload::shared().isDownloaded(folder);
    };
    deps.ensureEmbeddingGemma = [](ProgressFn progress, std::stop_token stop) {
      return EmbeddingGemmaDownload::shared().ensureModels(std::move(progress), stop);
    };
    return new ModelManager(std::move(deps));  // lives as long as the process
  }();
  return *instance;
}

ModelManager::ModelManager() : ModelManager(Dependencies{}) {}

// A null pointer or an empty function in the dependencies stands for the real service, so a caller
// replaces only what it needs to. The list is built last because refreshModels already uses the
// definitions, the dependencies and the paths.
ModelManager::ModelManager(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      queue_(deps_.mainQueue ? deps_.mainQueue : &base::MainQueue::shared()),
      bus_(deps_.eventBus ? deps_.eventBus : &base::EventBus::shared()),
      settings_(deps_.settings ? deps_.settings : &base::SettingsStore::standard()),
      pool_(deps_.taskPool ? deps_.taskPool : &base::TaskPool::shared()),
      definitions_(builtInDefinitions()) {
  if (!deps_.newUuid) deps_.newUuid = base::Uuid::random;
  if (!deps_.whisperDownload) {
    // Held by a shared_ptr because std::function needs a copyable callable. Each transfer takes
    // its own copy of the function, which keeps the downloader alive while it runs.
    auto downloader = std::make_shared<whisper::WhisperModelDownloader>();
    deps_.whisperDownload = [downloader](const whisper::WhisperDownloadRequest& r) { return downloader->download(r); };
  }
  refreshModels();
}

ModelManager::~ModelManager() {
  // The stop comes before the waits: runTransfer links this token into the one its work receives,
  // so a transfer can end early instead of holding the destructor until the whole model has
  // arrived.
  shutdown_.request_stop();
  for (auto& t : transfers_) {
    if (t.valid()) t.wait();
  }
}

// The pointer leads into models_, so it is valid only until refreshModels replaces the list. Code
// that continues later must copy what it needs or look the row up again.
ModelManager::Model* ModelManager::entry(std::string_view id) {
  for (auto& m : models_) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

const ModelManager::Model* ModelManager::entry(std::string_view id) const {
  for (const auto& m : models_) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// active_ is asked as well because a download can be under way for an id that has no row in the
// list.
bool ModelManager::isDownloading(std::string_view id) const {
  const Model* m = entry(id);
  return (m && m->isDownloading) || active_.contains(id);
}

std::optional<fs::path> ModelManager::embeddingGemmaFolder() const {
  auto base = common::ModelPaths::appSupportDirectory();
  if (!base) return std::nullopt;
  return *base / "EmbeddingGemma" / "v5";
}

std::optional<fs::path> ModelManager::customModelsFile() const {
  auto base = common::ModelPaths::appSupportDirectory();
  if (!base) return std::nullopt;
  return *base / "custom_models.json";
}

// ---- catalogue ---------------------------------------------------------------

void ModelManager::refreshModels() {
  // The new list is built aside and swapped in at the end; until then entry() still answers from
  // the old one.
  std::vector<Model> list;
  for (const auto& d : definitions_) {
    if (d.engineType == Type::embeddingGemma && !deps_.embeddingGemmaSupported) continue;
    bool downloaded = false;
    switch (d.engineType) {
      case Type::none:
      case Type::voxtral:  // its engine fetches it on first use
        downloaded = true;
        break;
      case Type::embeddingGemma: {
        auto folder = embeddingGemmaFolder();
        downloaded = folder && deps_.embeddingGemmaInstalled && deps_.embeddingGemmaInstalled(*folder);
        break;
      }
      case Type::whisper:
        downloaded = common::ModelPaths::installedWhisperModelFolder(
                         d.id, d.variant ? std::optional<std::string_view>(*d.variant) : std::nullopt)
                         .has_value();
        break;
    }
    // Downloaded and on disk are separate answers. Voxtral counts as downloaded from the start, so
    // that it can be chosen, while isOnDisk says whether its files are really there.
    bool onDisk = downloaded;
    if (d.engineType == Type::voxtral) onDisk = voxtralOnDisk();
    list.push_back({d.id, d.name, d.description, d.sizeHint, d.engineType, downloaded, false, 0, onDisk});
  }
  for (const auto& c : loadCustomModels()) {
    // A hub model has no localPath until its first download has been saved. A folder that has
    // since lost its config.json also shows as not downloaded.
    const bool downloaded = c.localPath && hasConfig(fs::path(*c.localPath));
    list.push_back({c.id, c.displayName, c.repoId.empty() ? "Local model" : c.repoId, c.sizeHint, Type::whisper,
                    downloaded, false, 0, downloaded});
  }
  // A running download stays visible through a refresh.
  for (auto& m : list) {
    if (auto it = active_.find(m.id); it != active_.end()) {
      m.isDownloading = true;
      m.downloadProgress = it->second;
    }
  }
  models_ = std::move(list);
  notifyModels();
}

std::vector<ModelManager::Model> ModelManager::downloadedModels() const {
  std::vector<Model> out;
  for (const auto& m : models_) {
    if (m.isDownloaded) out.push_back(m);
  }
  return out;
}

std::optional<TranscriptionEngineType> ModelManager::engineType(std::string_view id) const {
  if (const Model* m = entry(id)) return m->engineType;
  return std::nullopt;
}

std::optional<std::string> ModelManager::variant(std::string_view id) const {
  for (const auto& d : definitions_) {
    if (d.id == id) return d.variant;
  }
  return std::nullopt;
}

// True only when the stored choice changed. An unknown model, one not downloaded and the one
// already selected all give false, and no event is posted. A caller can pass `current` to be
// compared with instead of the stored setting.
bool ModelManager::selectModel(const std::string& id, std::optional<std::string> current) {
  bool selectable = false;
  for (const auto& m : models_) {
    if (m.id == id && (m.isDownloaded || m.engineType == Type::voxtral || m.engineType == Type::none)) {
      selectable = true;
      break;
    }
  }
  if (!selectable) return false;
  const auto present = current ? current : settings_->string(common::keys::selectedModel);
  if (present && *present == id) return false;
  // Stored before the event goes out, so whoever handles the event reads the new choice.
  settings_->setString(common::keys::selectedModel, id);
  bus_->post(common::Constants::modelDidChange);
  return true;
}

bool ModelManager::voxtralOnDisk() const {
  // An injected check wins. Otherwise the local snapshot of the main branch must exist and contain
  // config.json; nothing is fetched here.
  if (deps_.voxtralOnDisk) return deps_.voxtralOnDisk();
  const hub::HubClient hub;
  const auto local = hub.localSnapshot(std::string(common::ModelPaths::kVoxtralModelRepository), "main");
  std::error_code ec;
  return local && fs::is_regular_file(*local / "config.json", ec);
}

// Takes the whole load state at once and emits loadStateChanged a single time, and only if a field
// differs, so repeating a report costs listeners nothing. The disk check belongs to the step from
// not ready to ready, which is why it stands before isModelReady_ is updated.
void ModelManager::setLoadState(bool loading, bool ready, std::string error) {
  // A model that loaded is on disk now (Voxtral fetches its own on first use).
  if (ready && !isModelReady_) {
    bool moved = false;
    for (auto& m : models_) {
      // Only Voxtral rows not yet known to be on disk are looked at, so listeners hear of the list
      // just when a row really changes.
      if (m.engineType != Type::voxtral || m.isOnDisk) continue;
      m.isOnDisk = voxtralOnDisk();
      moved = moved || m.isOnDisk;
    }
    if (moved) notifyModels();
  }
  bool changed = false;
  if (loadError_ != error) {
    loadError_ = std::move(error);
    changed = true;
  }
  if (isModelLoading_ != loading) {
    isModelLoading_ = loading;
    changed = true;
  }
  if (isModelReady_ != ready) {
    isModelReady_ = ready;
    changed = true;
  }
  if (changed) loadStateChanged.emit();
}

// ---- download reporting --------------------------------------------------------

void ModelManager::postState(ModelDownloadState state) {
  bus_->post(common::Constants::modelDownloadStateDidChange, std::move(state));
}

void ModelManager::finish(const FolderCallback& done, FolderResult result) {
  if (!done) return;
  // The captures of a non-mutable lambda are const, so a result captured directly could not be
  // moved out. What the shared pointer leads to can be, and the job stays copyable for the queue.
  auto shared = std::make_shared<FolderResult>(std::move(result));
  queue_->post([done, shared] { done(std::move(*shared)); });
}

void ModelManager::reportStarted(const std::string& id, const std::string& status) {
  // Recorded even when there is no row, and before anyone is notified, so from here on another
  // request for this id waits instead of starting a second transfer.
  active_[id] = 0;
  if (Model* m = entry(id)) {
    m->isDownloading = true;
    m->downloadProgress = 0;
    notifyModels();
  }
  postState({id, 0, status, ModelDownloadState::Phase::started, std::nullopt, false});
}

whisper::WhisperDownloadRequest ModelManager::downloadRequest(const std::string& id, const std::string& name) {
  whisper::WhisperDownloadRequest request;
  request.downloadBase = common::ModelPaths::appSupportDirectory();
  Life life = life_;
  base::MainQueue* queue = queue_;
  // Called from the transfer's thread, so it touches no member of the manager there. The queue
  // pointer is copied out beforehand, and `this` is used only in the posted job, after the check
  // that the manager still exists.
  request.progress = [this, life, queue, id, name](double fraction) {
    queue->post([this, life, id, name, fraction] {
      if (!life.expired()) reportProgress(id, fraction, name);
    });
  };
  return request;
}

void ModelManager::reportProgress(const std::string& id, double fraction, const std::string& name) {
  // Only an existing record is updated. Writing active_[id] would bring back a download that has
  // already ended, and the model would then count as downloading with nothing left to clear it.
  if (auto it = active_.find(id); it != active_.end()) it->second = fraction;
  if (Model* m = entry(id)) {
    m->downloadProgress = fraction;
    notifyModels();
  }
  postState({id, fraction, downloadingStatus(name, fraction), ModelDownloadState::Phase::progress, std::nullopt,
             false});
}

// Marks the row complete but leaves isDownloading set; endDownload has to follow. The finished
// state is therefore posted before the download leaves active_.
void ModelManager::reportFinished(const std::string& id, const std::string& status) {
  if (Model* m = entry(id)) {
    m->isDownloaded = true;
    m->isOnDisk = true;
    m->downloadProgress = 1.0;
    notifyModels();
  }
  postState({id, 1.0, status, ModelDownloadState::Phase::finished, std::nullopt, false});
}

// Every outcome of a transfer must come through here. An id left in active_ would make later
// requests wait for a transfer that no longer runs, until they time out.
void ModelManager::endDownload(const std::string& id) {
  active_.erase(id);
  if (Model* m = entry(id)) {
    m->isDownloading = false;
    notifyModels();
  }
}

// Runs `work` on the pool and passes its outcome to `then` on the main queue. The handlers given
// as `then` use the manager freely because they are not called once it is gone.
void ModelManager::runTransfer(const std::string& id, std::function<fs::path(std::stop_token)> work,
                               std::stop_token stop, std::function<void(FolderResult)> then) {
  auto shutdown = shutdown_.get_token();
  auto handle = pool_->submit([work = std::move(work), stop, shutdown](std::stop_token task) {
    // The work takes a single token, so the caller's stop, the manager's shutdown and the pool's
    // own stop are joined in this source. It is declared before the callbacks that refer to it and
    // so is destroyed after them. A callback registered on a token already stopped runs at once,
    // so an early stop is not lost.
    std::stop_source linked;
    std::stop_callback byCaller(stop, [&] { linked.request_stop(); });
    std::stop_callback byManager(shutdown, [&] { linked.request_stop(); });
    std::stop_callback byTask(task, [&] { linked.request_stop(); });
    return work(linked.get_token());
  });
  // Finished handles are dropped as new transfers start.
  std::erase_if(transfers_, [](const auto& t) { return t.isDone(); });
  // Kept so that the destructor can wait for the work.
  transfers_.push_back(handle);
  Life life = life_;
  handle.then(*queue_, [life, then = std::move(then)](FolderResult result) mutable {
    if (life.expired()) return;
    then(std::move(result));
  });
}

void ModelManager::installLicences(const std::string& id, const fs::path& folder) const {
  common::ModelLicenses::installLicenseDocumentsForModel(id, folder);
}

// ---- downloads -------------------------------------------------------------------

void ModelManager::downloadModel(const std::string& id, FolderCallback done, std::stop_token stop) {
  // Each route answers later through the main queue, with a folder or an error, as long as the
  // manager still exists then.
  if (id == "embedding-gemma") return downloadEmbeddingGemma(std::move(done), stop);
  if (isCustomModelId(id)) return downloadCustomModel(id, std::move(done), stop);
  downloadWhisper(id, std::move(done), stop);
}

void ModelManager::downloadWhisper(const std::string& id, FolderCallback done, std::stop_token stop) {
  const Model* model = entry(id);
  if (!model) {
    log_.error("Attempted to download non-existent model: %s", id);
    return finish(done, FolderResult::failure(std::make_exception_ptr(ModelError::modelNotFound(id))));
  }
  // Copied because `model` leads into models_, which a refresh may replace before the transfer
  // ends.
  const std::string name = model->name;
  const auto modelVariant = variant(id);
  // This view refers to modelVariant and must not outlive it. The waiting callback below therefore
  // captures the string and makes its own view.
  const auto lookVariant = modelVariant ? std::optional<std::string_view>(*modelVariant) : std::nullopt;

  // The files may have arrived since the last refresh. Then the row is corrected and the folder
  // returned, with no started or finished state posted.
  if (auto folder = common::ModelPaths::installedWhisperModelFolder(id, lookVariant)) {
    try {
      installLicences(id, *folder);
    } catch (...) {
      // If the licence documents cannot be put in place the request fails, although the model
      // itself is on disk.
      return finish(done, FolderResult::failure(std::current_exception()));
    }
    if (Model* m = entry(id)) {
      m->isDownloaded = true;
      m->isOnDisk = true;
    m->isOnDisk = true;
      m->isDownloading = false;
      m->downloadProgress = 1.0;
      notifyModels();
    }
    return finish(done, FolderResult::success(*folder));
  }

  if (isDownloading(id)) {
    Life life = life_;
    // Joins the transfer under way. The waiter learns only that it ended, not how, so it looks for
    // the folder itself: if the first transfer failed, this request ends with modelNotFound rather
    // than with the original error.
    waitForDownload(
        id,
        [this, life, id, modelVariant, done](std::exception_ptr error) {
          if (life.expired()) return;
          if (error) return done(FolderResult::failure(error));
          auto folder = common::ModelPaths::installedWhisperModelFolder(
              id, modelVariant ? std::optional<std::string_view>(*modelVariant) : std::nullopt);
          if (!folder) return done(FolderResult::failure(std::make_exception_ptr(ModelError::modelNotFound(id))));
          try {
            installLicences(id, *folder);
          } catch (...) {
            return done(FolderResult::failure(std::current_exception()));
          }
          done(FolderResult::success(*folder));
        },
        stop);
    return;
  }

  reportStarted(id, "Downloading " + name + "... 0%");
  whisper::WhisperDownloadRequest request = downloadRequest(id, name);
  // The variant names what to fetch, and the id stands in where a row has none: "tiny" asks for
  // "tiny", while "distil-large-v3_594MB" asks for "distil-whisper_distil-large-v3_594MB".
  request.variant = modelVariant.value_or(id);
  auto download = deps_.whisperDownload;
  runTransfer(
      id,
      [download, request, id](std::stop_token token) mutable {
        // The linked token exists only once the work runs, so it is filled in here, in the
        // lambda's own copy of the request.
        request.stop = token;
        fs::path folder = download(request);
        // Runs on the pool thread and so calls the static installer directly instead of going
        // through the manager. An exception here makes the whole download count as failed.
        common::ModelLicenses::installLicenseDocumentsForModel(id, folder);
        return folder;
      },
      stop,
      [this, id, name, done](FolderResult result) {
        if (result.ok()) {
          fs::path folder = result.get();
          reportFinished(id, "Downloaded " + name);
          endDownload(id);
          return done(FolderResult::success(folder));
        }
        // The failed state repeats the last fraction reached, or 0 if the row is gone.
        const double progress = entry(id) ? entry(id)->downloadProgress : 0;
        // A cancelled download is posted in the failed phase with isCancelled set and no error
        // text, and the caller receives TaskCancelled, so both can tell a stop from a real
        // failure.
        if (result.cancelled()) {
          postState({id, progress, "Download cancelled: " + name, ModelDownloadState::Phase::failed, std::nullopt,
                     true});
          endDownload(id);
          return done(FolderResult::failure(std::make_exception_ptr(base::TaskCancelled())));
        }
        postState({id, progress, "Download failed: " + name, ModelDownloadState::Phase::failed,
                   describe(result.error()), false});
        endDownload(id);
        done(FolderResult::failure(result.error()));
      });
}

void ModelManager::downloadEmbeddingGemma(FolderCallback done, std::stop_token stop) {
  const std::string id = "embedding-gemma";
  // Where the runtime is not supported the model has no row, and asking for it ends like asking
  // for an unknown one. There is no early answer for an installed model here: `ensure` runs on
  // each request that does not join another, and the states are posted around it.
  if (!deps_.embeddingGemmaSupported || !entry(id) || !deps_.ensureEmbeddingGemma) {
    return finish(done, FolderResult::failure(std::make_exception_ptr(ModelError::modelNotFound(id))));
  }
  if (isDownloading(id)) {
    Life life = life_;
    waitForDownload(
        id,
        [this, life, id, done](std::exception_ptr error) {
          if (life.expired()) return;
          if (error) return done(FolderResult::failure(error));
          auto folder = embeddingGemmaFolder();
          // embeddingGemmaFolder only names the place, whether or not anything is there, so the
          // files must be checked before the wait counts as a success.
          if (folder && deps_.embeddingGemmaInstalled && deps_.embeddingGemmaInstalled(*folder)) {
            return done(FolderResult::success(*folder));
          }
          done(FolderResult::failure(std::make_exception_ptr(ModelError::modelNotFound(id))));
        },
        stop);
    return;
  }
  const std::string name = "Embedding Gemma";
  reportStarted(id, "Downloading Embedding Gemma... 0%");
  Life life = life_;
  base::MainQueue* queue = queue_;
  // Follows the same thread rule as downloadRequest: the transfer's thread only posts, and the
  // manager is touched on the main thread.
  ProgressFn progress = [this, life, queue, id, name](double fraction) {
    queue->post([this, life, id, name, fraction] {
      if (!life.expired()) reportProgress(id, fraction, name);
    });
  };
  auto ensure = deps_.ensureEmbeddingGemma;
  runTransfer(
      id, [ensure, progress](std::stop_token token) { return ensure(progress, token); }, stop,
      [this, id, done](FolderResult result) {
        if (result.ok()) {
          fs::path folder = result.get();
          reportFinished(id, "Downloaded Embedding Gemma");
          endDownload(id);
          return done(FolderResult::success(folder));
        }
        const bool cancelled = result.cancelled();
        postState({id, 0, cancelled ? "Download cancelled: Embedding Gemma" : "Download failed: Embedding Gemma",
                   ModelDownloadState::Phase::failed, describe(result.error()), cancelled});
        endDownload(id);
        done(FolderResult::failure(result.error()));
      });
}

// Checks once at once and then on a repeating timer until the wait is over. `done` gets a null
// error when the download has ended in whatever way, so the caller must still look for the files.
void ModelManager::waitForDownload(const std::string& id, DoneCallback done, std::stop_token stop) {
  const auto start = queue_->now();
  // One check; true when the wait is over (and `done` was posted).
  auto check = [this, id, done, stop, start]() -> bool {
    std::exception_ptr error;
    // The order decides between reasons that hold together: a missing row comes first, then a
    // stop, then the end of the download, then the time limit. A download that ended just past the
    // limit thus still counts as ended.
    if (!entry(id)) {
      error = std::make_exception_ptr(ModelError::modelNotFound(id));
    } else if (stop.stop_requested()) {
      // Only this waiter gives up; the transfer it waited for listens to its own caller's token
      // and goes on.
      error = std::make_exception_ptr(base::TaskCancelled());
    } else if (!isDownloading(id)) {
      error = nullptr;
    } else if (queue_->now() - start > kWaitTimeout) {
      error = std::make_exception_ptr(ModelError::downloadTimeout(id));
    } else {
      return false;
    }
    queue_->post([done, error] { done(error); });
    return true;
  };
  if (check()) return;
  // Shared because the timer's callback needs its own id to cancel itself, and scheduleTimer
  // returns that id only after the callback has been made.
  auto timer = std::make_shared<base::MainQueue::TimerId>(base::MainQueue::kNoTimer);
  Life life = life_;
  *timer = queue_->scheduleTimer(kWaitPollInterval, true, [this, life, timer, check] {
    // Must come before check, which reads the manager.
    if (life.expired()) return;
    if (check()) queue_->cancelTimer(*timer);
  });
}

// Like downloadModel, but a custom or Whisper model already on disk is answered directly, without
// changing its row. Only what is not there starts or joins a transfer.
void ModelManager::ensureModelDownloaded(const std::string& id, FolderCallback done, std::stop_token stop) {
  if (id == "embedding-gemma") return downloadModel(id, std::move(done), stop);
  if (isCustomModelId(id)) {
    // customModelFolder has already checked for config.json, so a folder that was emptied falls
    // through to the download.
    if (auto folder = customModelFolder(id)) return finish(done, FolderResult::success(*folder));
    return downloadCustomModel(id, std::move(done), stop);
  }
  const auto modelVariant = variant(id);
  if (auto folder = common::ModelPaths::installedWhisperModelFolder(
          id, modelVariant ? std::optional<std::string_view>(*modelVariant) : std::nullopt)) {
    try {
      installLicences(id, *folder);
    } catch (...) {
      return finish(done, FolderResult::failure(std::current_exception()));
    }
    return finish(done, FolderResult::success(*folder));
  }
  downloadModel(id, std::move(done), stop);
}

fs::path ModelManager::ensureModelDownloadedBlocking(const std::string& id, std::stop_token stop) {
  // The request is posted to the main queue and answered there. Waiting on that same thread would
  // keep the answer from ever being delivered.
  if (queue_->isMainThread()) {
    throw std::logic_error("ensureModelDownloadedBlocking would block the main thread");
  }
  return awaitFolder(
      *queue_, [this, id, stop](FolderCallback done) { ensureModelDownloaded(id, std::move(done), stop); }, stop);
}

fs::path ModelManager::awaitFolder(base::MainQueue& queue, std::function<void(FolderCallback)> start,
                                   std::stop_token stop) {
  // A caller that has already been stopped leaves here, before anything is posted.
  base::throwIfStopped(stop);
  // Settled once: by the callback or by the stop, whichever comes first.
  struct Wait {
    std::promise<fs::path> promise;
    std::atomic<bool> settled{false};
    void fail(std::exception_ptr error) {
      // The exchange lets one side through. Setting a promise a second time would throw
      // std::future_error in whichever thread came late.
      if (!settled.exchange(true)) promise.set_exception(std::move(error));
    }
    void succeed(fs::path folder) {
      if (!settled.exchange(true)) promise.set_value(std::move(folder));
    }
  };
  // Shared with the posted job and its callback, which may still run after a stop has let this
  // function return.
  auto wait = std::make_shared<Wait>();
  auto future = wait->promise.get_future();
  // Frees the waiting thread at once on a stop. A folder that arrives later finds the wait settled
  // and is ignored.
  std::stop_callback onStop(stop, [wait] { wait->fail(std::make_exception_ptr(base::TaskCancelled())); });
  queue.post([wait, start = std::move(start)] {
    try {
      start([wait](FolderResult result) {
        if (result.ok()) {
          wait->succeed(result.get());
        } else {
          wait->fail(result.error());
        }
      });
    } catch (...) {
      // Without this, an exception from `start` would leave the waiting thread with no answer.
      wait->fail(std::current_exception());
    }
  });
  // Returns the folder, or rethrows what was passed to fail, TaskCancelled after a stop included.
  return future.get();
}

// ---- deletion --------------------------------------------------------------------

void ModelManager::deleteModel(const std::string& id) {
  if (isCustomModelId(id)) return deleteCustomModel(id);
  const auto type = engineType(id);
  if (type == Type::voxtral || type == Type::none) throw ModelError::cannotDeleteActiveModel();
  // Read before anything is removed; the answer decides below whether a new selection is needed.
  const auto selected = settings_->string(common::keys::selectedModel);
  const bool wasSelected = selected && *selected == id;
  if (wasSelected && downloadedModels().size() == 1) throw ModelError::cannotDeleteActiveModel();

  std::optional<fs::path> folder;
  if (id == "embedding-gemma") {
    folder = embeddingGemmaFolder();
  } else {
    const auto modelVariant = variant(id);
    folder = common::ModelPaths::installedWhisperModelFolder(
        id, modelVariant ? std::optional<std::string_view>(*modelVariant) : std::nullopt);
  }
  std::error_code ec;
  if (!folder || !fs::exists(*folder, ec)) throw ModelError::modelNotFound(id);
  fs::remove_all(*folder);  // throws filesystem_error; nothing else changes
  // Has to come before a replacement is chosen, or the deleted model would still be among the
  // downloaded ones.
  refreshModels();

  if (wasSelected) {
    const auto downloaded = downloadedModels();
    if (!downloaded.empty()) {
      settings_->setString(common::keys::selectedModel, downloaded.front().id);
      bus_->post(common::Constants::modelDidChange);
    } else {
      log_.error("No models available after deletion, falling back to the default model");
      settings_->setString(common::keys::selectedModel, "voxtral");
    }
  }
}

// ---- custom models ------------------------------------------------------------------

std::vector<CustomModelDefinition> ModelManager::loadCustomModels() const {
  auto file = customModelsFile();
  if (!file) return {};
  std::error_code ec;
  // No file simply means no custom model has been saved yet, so nothing is logged.
  if (!fs::exists(*file, ec)) return {};
  auto bytes = base::readFileBytes(*file);
  std::string error;
  // A file that cannot be read or decoded gives an empty list, just like a missing one. Callers
  // cannot tell the two apart, which is why saveCustomModels examines the old file itself before
  // replacing it.
  if (!bytes) {
    log_.error("Failed to load custom models: %s", "The file " + file->string() + " could not be read");
    return {};
  }
  auto list = decodeCustomModels(*bytes, error);
  if (!list) {
    log_.error("Failed to load custom models: %s", error);
    return {};
  }
  return *list;
}

// Writes the whole list, so the caller must pass every definition that is to remain. Failures are
// logged and reach the caller as the one kind customModelsNotSaved, whatever went wrong
// underneath.
void ModelManager::saveCustomModels(const std::vector<CustomModelDefinition>& list) {
  auto file = customModelsFile();
  try {
    if (!file) throw std::runtime_error("there is no application data folder");
    fs::create_directories(file->parent_path());
    // A list we could not read is kept under another name rather than
    // replaced, so the user's definitions survive a damaged file.
    std::error_code ec;
    if (fs::exists(*file, ec)) {
      std::string error;
      auto bytes = base::readFileBytes(*file);
      if (!bytes || !decodeCustomModels(*bytes, error)) {
        std::string stamp = base::formatISO8601(std::chrono::system_clock::now());
        // A colon is not allowed in file names on every file system: a time of 12:30:05 becomes
        // 12-30-05.
        std::replace(stamp.begin(), stamp.end(), ':', '-');
        const fs::path aside = file->parent_path() / ("custom_models.unreadable-" + stamp + ".json");
        // If the rename fails it throws, which ends the save before the old file is overwritten.
        fs::rename(*file, aside);
        log_.error("Failed to load custom models: %s", "the unreadable list was kept as " + aside.string());
      }
    }
    base::writeFileAtomically(*file, encodeCustomModels(list));
  } catch (const std::exception& e) {
    log_.error("Failed to save custom models: %s", e.what());
    throw ModelError::customModelsNotSaved(e.what());
  }
}

// Reads the list from disk on each call, so it sees a localPath that a download has just saved.
// Empty for an unknown id, a model never fetched and a folder without config.json alike.
std::optional<fs::path> ModelManager::customModelFolder(std::string_view id) const {
  for (const auto& d : loadCustomModels()) {
    if (d.id != id) continue;
    if (!d.localPath) return std::nullopt;
    fs::path folder(*d.localPath);
    if (hasConfig(folder)) return folder;
    return std::nullopt;
  }
  return std::nullopt;
}

void ModelManager::addCustomModel(const std::string& displayName, const std::string& localPath) {
  if (localPath.empty()) throw ModelError::invalidModelFolder();
  // Checked and stored resolved, so a relative path or a link changed later
  // cannot move it.
  std::error_code ec;
  // canonical fails for a path that does not exist, so `ec` covers a missing folder as well as an
  // unreadable one.
  const fs::path folder = fs::canonical(fs::path(localPath), ec);
  if (ec || !hasConfig(folder)) throw ModelError::invalidModelFolder();
  auto list = loadCustomModels();
  // repoId stays empty, which marks a model that cannot be fetched: the list shows it as a local
  // model, and downloadCustomModel answers modelNotFound if its folder is gone.
  CustomModelDefinition d;
  d.id = newCustomModelId(list);
  d.displayName = displayName;
  d.sizeHint = "Local";
  d.localPath = folder.string();
  appendCustomModel(std::move(list), std::move(d));
}

// Stores the definition only; nothing is fetched until the returned id is passed to a download.
std::string ModelManager::addCustomHubModel(const std::string& displayName, const std::string& repoId,
                                            const std::string& variant, const std::string& sizeHint) {
  if (!isValidCustomRepoId(repoId)) throw ModelError::invalidRepository(repoId);
  if (!isValidCustomVariant(variant)) throw ModelError::invalidVariant(variant);
  auto list = loadCustomModels();
  CustomModelDefinition d;
  d.id = newCustomModelId(list);
  d.displayName = displayName;
  d.repoId = repoId;
  d.variant = variant;
  d.sizeHint = sizeHint;
  // Copied before the definition is moved into the list.
  std::string id = d.id;
  appendCustomModel(std::move(list), std::move(d));
  return id;
}

// A new id must be free both in the rows shown and in the list just read from disk, as the two can
// differ. The limit on draws keeps a newUuid that repeats itself from looping forever.
std::string ModelManager::newCustomModelId(const std::vector<CustomModelDefinition>& list) {
  constexpr int kDraws = 8;
  std::string id;
  for (int draw = 0; draw < kDraws; ++draw) {
    id = makeCustomModelId(deps_.newUuid());
    if (!entry(id) && std::none_of(list.begin(), list.end(), [&](const auto& c) { return c.id == id; })) return id;
  }
  throw ModelError::duplicateModelId(id);
}

void ModelManager::appendCustomModel(std::vector<CustomModelDefinition> list, CustomModelDefinition definition) {
  list.push_back(std::move(definition));
  // Saved before the refresh, which reads the file again. If the save throws, the rows shown stay
  // as they were.
  saveCustomModels(list);
  refreshModels();
}

void ModelManager::downloadCustomModel(const std::string& id, FolderCallback done, std::stop_token stop) {
  const auto list = loadCustomModels();
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.id == id; });
  if (it == list.end()) {
    return finish(done, FolderResult::failure(std::make_exception_ptr(ModelError::modelNotFound(id))));
  }
  const CustomModelDefinition definition = *it;
  // A folder that is already usable wins, whether the user chose it or an earlier download made
  // it.
  if (definition.localPath && hasConfig(fs::path(*definition.localPath))) {
    return finish(done, FolderResult::success(fs::path(*definition.localPath)));
  }
  if (definition.repoId.empty()) {
    return finish(done, FolderResult::failure(std::make_exception_ptr(ModelError::modelNotFound(id))));
  }
  // addCustomHubModel checks the same rules, but this definition comes from a file that may have
  // been changed since, so repository and variant are checked again before they reach the
  // downloader.
  if (!isValidCustomRepoId(definition.repoId)) {
    return finish(done, FolderResult::failure(std::make_exception_ptr(whisper::WhisperDownloadError(
                            "Invalid repository '" + definition.repoId +
                            "': expected owner/name with letters, digits, '.', '_' or '-'"))));
  }
  if (!isValidCustomVariant(definition.variant)) {
    return finish(done, FolderResult::failure(std::make_exception_ptr(whisper::WhisperDownloadError(
                            "Invalid variant '" + definition.variant +
                            "': expected a folder inside the repository, without '.', '..' or '\\'"))));
  }
  if (isDownloading(id)) {
    Life life = life_;
    waitForDownload(
        id,
        [this, life, id, done](std::exception_ptr error) {
          if (life.expired()) return;
          if (error) return done(FolderResult::failure(error));
          // Found through the saved localPath. This works because the transfer's handler saves the
          // path before it calls endDownload, which is what ends the wait.
          if (auto folder = customModelFolder(id)) return done(FolderResult::success(*folder));
          done(FolderResult::failure(std::make_exception_ptr(ModelError::modelNotFound(id))));
        },
        stop);
    return;
  }

  const std::string name = definition.displayName;
  reportStarted(id, "Downloading " + name + "... 0%");
  whisper::WhisperDownloadRequest request = downloadRequest(id, name);
  request.variant = definition.variant;
  request.repository = definition.repoId;
  auto download = deps_.whisperDownload;
  runTransfer(
      id,
      [download, request](std::stop_token token) mutable {
        request.stop = token;
        return download(request);
      },
      stop,
      [this, id, name, done](FolderResult result) {
        if (result.ok()) {
          fs::path folder = result.get();
          // Read again because models may have been added or deleted during the transfer, and
          // saving the list from the start would undo that. If this model's definition is gone, no
          // row matches and nothing is saved.
          auto latest = loadCustomModels();
          for (auto& d : latest) {
            if (d.id == id) {
              d.localPath = folder.string();
              try {
                saveCustomModels(latest);
              } catch (const ModelError&) {
                // Logged; the model is in place and is fetched again on its next use.
              }
              break;
            }
          }
          reportFinished(id, "Downloaded " + name);
          endDownload(id);
          return done(FolderResult::success(folder));
        }
        postState({id, 0, "Download failed: " + name, ModelDownloadState::Phase::failed, describe(result.error()),
                   false});
        endDownload(id);
        done(FolderResult::failure(result.error()));
      });
}

// The folder goes first, then the definition, then the selection. An exception while removing the
// folder leaves the saved list and the setting untouched.
void ModelManager::deleteCustomModel(const std::string& id) {
  auto list = loadCustomModels();
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.id == id; });
  if (it == list.end()) throw ModelError::modelNotFound(id);

  // Only a folder the download made (inside <app data>/models) is removed; a
  // folder the user brought stays theirs, as does anything else in app data.
  if (it->localPath && !it->localPath->empty()) {
    auto appData = common::ModelPaths::appSupportDirectory();
    const fs::path folder(*it->localPath);
    std::error_code ec;
    if (appData && fs::exists(folder, ec) && isStrictlyInside(folder, *appData / "models")) {
      // Removes the resolved path, the same one the test above judged. On a link, remove_all would
      // take away the link and leave the files it leads to.
      fs::remove_all(fs::canonical(folder));
    }
  }
  const auto selected = settings_->string(common::keys::selectedModel);
  list.erase(it);
  try {
    // The selection is changed only after this succeeds, so a failed save leaves the setting on a
    // model that is still in the list.
    saveCustomModels(list);
  } catch (const ModelError&) {
    refreshModels();  // a removed folder shows as no longer downloaded
    throw;
  }
  refreshModels();
  if (selected && *selected == id) {
    // Taken after the refresh, so the deleted model can no longer be picked as its own
    // replacement.
    const auto downloaded = downloadedModels();
    settings_->setString(common::keys::selectedModel, downloaded.empty() ? "voxtral" : downloaded.front().id);
    bus_->post(common::Constants::modelDidChange);
  }
}

}  // namespace mirel::transcription
