#pragma once
// The catalogue of transcription models: the built-in table merged with the
// user's custom models, which of them are on disk, the selection, downloads
// with progress events, and deletion.
//
//   auto& models = ModelManager::shared();          // main thread only
//   models.refreshModels();
//   models.downloadModel("base", [](ModelManager::FolderResult r) {
//     try { use(r.get()); } catch (const std::exception& e) { alert(e.what()); }
//   });
//
// Everything runs on the main thread (the MainQueue's); transfers run on the
// TaskPool and report back to the main queue, and completion callbacks are
// always posted there, never called from inside the request. Each download
// step is posted as a ModelDownloadState on
// com.velkor.mirel.modelDownloadStateDidChange; a new selection posts
// com.velkor.mirel.modelDidChange. Waiting for another download polls every
// 0.2 s on the main queue's clock and gives up after 600 s.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_bus.h"
#include "base/main_queue.h"
#include "base/settings_store.h"
#include "base/signal.h"
#include "base/task_pool.h"
#include "transcription/custom_model_definition.h"
#include "transcription/model_download_state.h"
#include "transcription/transcription_engine_type.h"
#include "whisper/whisper_model_download.h"

namespace mirel::transcription {

class ModelManager {
 public:
  struct Model {
    std::string id;
    std::string name;
    std::string description;
    std::string sizeHint;
    TranscriptionEngineType engineType = TranscriptionEngineType::none;
    bool isDownloaded = false;
    bool isDownloading = false;
    double downloadProgress = 0;
    // Its weights are on this machine. Voxtral counts as downloaded (its
    // engine fetches it on first use) but is on disk only once cached.
    bool isOnDisk = false;

    friend bool operator==(const Model&, const Model&) = default;
  };

  struct Definition {
    std::string id;
    std::string name;
    std::string description;
    std::string sizeHint;
    TranscriptionEngineType engineType;
    std::optional<std::string> variant;  // the installed folder's name when it is not the id
  };

  using FolderResult = base::TaskResult<std::filesystem::path>;
  using FolderCallback = std::function<void(FolderResult)>;
  using DoneCallback = std::function<void(std::exception_ptr)>;
  using ProgressFn = std::function<void(double)>;

  // What the catalogue works with. Null pointers mean the process-wide ones.
  struct Dependencies {
    base::MainQueue* mainQueue = nullptr;
    base::EventBus* eventBus = nullptr;
    base::SettingsStore* settings = nullptr;
    base::TaskPool* taskPool = nullptr;
    // The EmbeddingGemma engine needs a Core ML runtime; Linux has none, so
    // the row is left out unless a test says otherwise.
    bool embeddingGemmaSupported = false;
    // Whether <app data>/EmbeddingGemma/v5 holds a verified model (manifest
    // and sizes); absent: never.
    std::function<bool(const std::filesystem::path&)> embeddingGemmaInstalled;
    // Fetches and verifies the EmbeddingGemma files; returns their folder.
    std::function<std::filesystem::path(ProgressFn, std::stop_token)> ensureEmbeddingGemma;
    // Whether Voxtral's checkpoint is in the model-hub cache; absent: the
    // cache of the environment's hub folder is looked at.
    std::function<bool()> voxtralOnDisk;
    // The Whisper download; absent: whisper::WhisperModelDownloader.
    std::function<std::filesystem::path(const whisper::WhisperDownloadRequest&)> whisperDownload;
    // The UUID a new custom model's identifier comes from; absent: random.
    std::function<base::Uuid()> newUuid;
  };

  static constexpr std::chrono::milliseconds kWaitPollInterval{200};
  static constexpr std::chrono::seconds kWaitTimeout{600};

  // The process-wide catalogue, built on first use (on the main thread).
  static ModelManager& shared();

  ModelManager();
  explicit ModelManager(Dependencies dependencies);
  // Cancels running transfers and waits for them to stop.
  ~ModelManager();
  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;

  // Observable state.
  const std::vector<Model>& models() const { return models_; }
  const std::vector<Definition>& modelDefinitions() const { return definitions_; }
  bool isModelLoading() const { return isModelLoading_; }
  bool isModelReady() const { return isModelReady_; }
  // Why the last load failed; empty unless the engine reported an error.
  const std::string& loadError() const { return loadError_; }
  base::Signal<> modelsChanged;
  base::Signal<> loadStateChanged;

  void refreshModels();
  std::vector<Model> downloadedModels() const;
  std::optional<TranscriptionEngineType> engineType(std::string_view id) const;
  std::optional<std::string> variant(std::string_view id) const;
  bool selectModel(const std::string& id, std::optional<std::string> current = std::nullopt);
  void setLoadState(bool loading, bool ready, std::string error = {});

  // Downloads. `done` is posted to the main queue with the model's folder or
  // the failure (base::TaskCancelled when `stop` ended it).
  void downloadModel(const std::string& id, FolderCallback done, std::stop_token stop = {});
  void ensureModelDownloaded(const std::string& id, FolderCallback done, std::stop_token stop = {});
  void waitForDownload(const std::string& id, DoneCallback done, std::stop_token stop = {});
  // For engines on pool tasks: ensureModelDownloaded on the main thread,
  // waited for here. Throws what it fails with. Never from the main thread.
  std::filesystem::path ensureModelDownloadedBlocking(const std::string& id, std::stop_token stop = {});
  // Runs `start` on `queue` and waits here for the folder it hands its
  // callback, or for `stop`: a stop ends the wait at once with
  // base::TaskCancelled, as at quit, when the queue's loop may have ended
  // and the callback would never come. A callback after that is dropped.
  static std::filesystem::path awaitFolder(base::MainQueue& queue, std::function<void(FolderCallback)> start,
                                           std::stop_token stop);

  // Throws ModelError or the file system's error.
  void deleteModel(const std::string& id);

  // Custom models.
  std::vector<CustomModelDefinition> loadCustomModels() const;
  // Throws ModelError::customModelsNotSaved (also logged) when the list
  // cannot be written; the file is then as it was.
  void saveCustomModels(const std::vector<CustomModelDefinition>& list);
  std::optional<std::filesystem::path> customModelFolder(std::string_view id) const;
  // Registers a local folder under its canonical path. Throws ModelError:
  // invalidModelFolder, duplicateModelId, customModelsNotSaved (the catalogue
  // then stays as it was).
  void addCustomModel(const std::string& displayName, const std::string& localPath);
  // Registers a repository on the model hub without asking the hub; the
  // download comes later from its row. Returns the new id. Throws ModelError:
  // invalidRepository, invalidVariant, duplicateModelId, customModelsNotSaved
  // (the catalogue then stays as it was).
  std::string addCustomHubModel(const std::string& displayName, const std::string& repoId,
                                const std::string& variant, const std::string& sizeHint);
  void deleteCustomModel(const std::string& id);

 private:
  struct Transfer;
  using Life = std::weak_ptr<int>;

  Model* entry(std::string_view id);
  const Model* entry(std::string_view id) const;
  std::optional<std::filesystem::path> embeddingGemmaFolder() const;
  std::optional<std::filesystem::path> customModelsFile() const;
  void notifyModels() { modelsChanged.emit(); }
  void postState(ModelDownloadState state);
  void finish(const FolderCallback& done, FolderResult result);
  bool isDownloading(std::string_view id) const;

  // Download-state reporting shared by the three kinds.
  void reportStarted(const std::string& id, const std::string& status);
  void reportProgress(const std::string& id, double fraction, const std::string& name);
  // A download into the application data folder whose progress reaches the
  // main queue as this model's states.
  whisper::WhisperDownloadRequest downloadRequest(const std::string& id, const std::string& name);
  void reportFinished(const std::string& id, const std::string& status);
  void endDownload(const std::string& id);

  void downloadWhisper(const std::string& id, FolderCallback done, std::stop_token stop);
  void downloadEmbeddingGemma(FolderCallback done, std::stop_token stop);
  void downloadCustomModel(const std::string& id, FolderCallback done, std::stop_token stop);
  // Runs `work` on the pool with `stop` linked to the manager's own stop,
  // then `then` on the main queue (skipped once the manager is gone).
  void runTransfer(const std::string& id, std::function<std::filesystem::path(std::stop_token)> work,
                   std::stop_token stop, std::function<void(FolderResult)> then);
  void installLicences(const std::string& id, const std::filesystem::path& folder) const;
  // A fresh "custom-" id taken by no model and no entry of `list`; a drawn id
  // that is taken is drawn again, a few times, then duplicateModelId.
  std::string newCustomModelId(const std::vector<CustomModelDefinition>& list);
  void appendCustomModel(std::vector<CustomModelDefinition> list, CustomModelDefinition definition);

  Dependencies deps_;
  base::MainQueue* queue_;
  base::EventBus* bus_;
  base::SettingsStore* settings_;
  base::TaskPool* pool_;
  base::Logger log_{"ModelManager"};

  std::vector<Model> models_;
  std::vector<Definition> definitions_;
  bool isModelLoading_ = false;
  bool voxtralOnDisk() const;
  bool isModelReady_ = false;
  std::string loadError_;
  // Running downloads by model id, with their last progress; they outlive a
  // refresh, so a second request waits instead of fetching into the same folder.
  std::map<std::string, double, std::less<>> active_;
  std::vector<base::TaskHandle<std::filesystem::path>> transfers_;
  std::stop_source shutdown_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace mirel::transcription
