/*
 * Fetches a model snapshot from the hub and returns its folder, falling back to a cached copy when
 * access is refused or there is no connection. Other hub errors become a failed download, except
 * cancellation, which keeps its own exception. Licence documents are installed on both successful
 * paths.
 */
#include "voxtral/voxtral_download.h"

#include <system_error>

#include "base/logging.h"
#include "base/task_pool.h"
#include "common/model_licenses.h"
#include "common/model_paths.h"
#include "transcription/transcription_engine_error.h"
#include "voxtral/voxtral_weights.h"

namespace mirel::voxtral {

namespace fs = std::filesystem;
using transcription::TranscriptionEngineError;

namespace {

const base::Logger& logger() { return voxtralWeightsLogger(); }

// Does nothing for any repository other than the default one.
void installLicences(const std::string& repoId, const fs::path& folder) {
  if (repoId == common::ModelPaths::kVoxtralModelRepository)
    common::ModelLicenses::installLicenseDocuments("voxtral", folder);
}

// The cached copy when it has a config.json.
std::optional<fs::path> cachedCopy(const hub::HubClient& hub, const std::string& repoId) {
  auto local = hub.localSnapshot(repoId, "main");
  std::error_code ec;
  // The error_code overload makes a file system error count as "no config.json" instead of
  // throwing. Only this file is tested, not the weights.
  if (local && fs::is_regular_file(*local / "config.json", ec)) return local;
  return std::nullopt;
}

}  // namespace

fs::path downloadVoxtralModel(const std::string& repoId, const std::optional<fs::path>& downloadBase,
                              hub::ProgressCallback progressHandler, std::stop_token stop, hub::HubOptions hubOptions) {
  // Must be set before hubOptions is moved into the client.
  if (downloadBase) hubOptions.cacheDirectory = *downloadBase;
  const hub::HubClient hub(std::move(hubOptions));
  logger().info("Downloading Voxtral model: %s", repoId);
  fs::path folder;
  try {
    folder = hub.snapshotDownload(repoId, "main", {"*.safetensors", "*.json"}, std::move(progressHandler), stop);
  } catch (const hub::HubError& e) {
    using Kind = hub::HubError::Kind;
    // Handled first, so that a cancelled download neither falls back to the cache nor shows up as
    // a failure.
    if (e.kind() == Kind::cancelled) throw base::TaskCancelled();
    const bool authorisation = e.kind() == Kind::authorizationRequired;
    // Not connected, or offline by choice with nothing cached for "main".
    const bool offline = e.kind() == Kind::notConnected || (e.kind() == Kind::notFound && hub.isOffline());
    if (!authorisation && !offline) throw TranscriptionEngineError::downloadFailed(e.what());
    // Looks up the same "main" revision that the download asked for.
    const auto local = cachedCopy(hub, repoId);
    if (!local)
      throw TranscriptionEngineError::downloadFailed(authorisation
                                                         ? "HuggingFace authorization required for " + repoId
                                                         : "No internet connection and model not cached locally");
    logger().error(authorisation ? "Auth required but model found in local cache"
                                 : "Offline but model found in local cache");
    installLicences(repoId, *local);
    return *local;
  }
  // The files are already in place here, but a failed licence installation is still reported as a
  // failed download.
  try {
    installLicences(repoId, folder);
  } catch (const std::exception& e) {
    throw TranscriptionEngineError::downloadFailed(e.what());
  }
  logger().info("Voxtral model downloaded to: %s", folder.string());
  return folder;
}

}  // namespace mirel::voxtral
