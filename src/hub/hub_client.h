#pragma once
// A model-hub client over libcurl: lists a repository at a revision, fetches
// the files that match a set of patterns with progress and cancellation, and
// places them either in the common hub cache (shared with other tools) or in
// a plain folder. No token is ever sent.
//
//   HubClient hub;                              // HF_ENDPOINT, HF_HUB_CACHE...
//   auto folder = hub.snapshotDownload("mlx-community/Voxtral-Mini-4B-Realtime-6bit",
//                                      "main", {"*.json", "*.safetensors"}, onProgress, stop);
//   if (auto cached = hub.localSnapshot(repo, "main")) ...   // no network
//
// Endpoint: HF_ENDPOINT, else https://huggingface.co. Cache: HF_HUB_CACHE,
// else $HF_HOME/hub, else $XDG_CACHE_HOME/huggingface/hub. HF_HUB_OFFLINE=1
// makes every download answer from the cache without a request. All calls
// block; run them on a pool task. Failures are HubError.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "hub/file_transfer.h"
#include "hub/hub_error.h"
#include "hub/transfer_progress.h"

namespace mirel::hub {

struct RepoFile {
  std::string path;                    // relative, "/"-separated, checked safe
  std::optional<std::uint64_t> size;   // when the listing gives it
  std::string blobName;                // content id for the cache's blobs folder; may be empty
  // A digest the caller pins (the listing's are not trusted for this); the
  // file is refused unless its content has it.
  std::optional<std::string> sha256;
};

struct RepoInfo {
  std::string commit;
  std::vector<RepoFile> files;
};

// The transfer settings (timeouts, progress interval) and where the hub is.
struct HubOptions : TransferOptions {
  // Empty: from the environment (see above).
  std::string endpoint;
  std::optional<std::filesystem::path> cacheDirectory;
  std::optional<bool> offline;
};

class HubClient {
 public:
  explicit HubClient(HubOptions options = {});

  const std::string& endpoint() const { return endpoint_; }
  bool isOffline() const { return offline_; }
  const std::optional<std::filesystem::path>& cacheDirectory() const { return cacheDirectory_; }
  std::chrono::milliseconds progressInterval() const { return options_.progressInterval; }

  // GET <endpoint>/api/models/<repo>/revision/<revision>. A listing with an
  // unsafe path (absolute, "..", "\", empty parts) is refused as a whole.
  RepoInfo repoInfo(const std::string& repo, const std::string& revision,
                    std::stop_token stop = {}) const;

  // GET <endpoint>/<repo>/resolve/<commit>/<path> into `destination`, through
  // "<destination>.incomplete" renamed when complete; a failed or short
  // transfer, or one whose pinned SHA-256 differs, leaves nothing behind.
  // Counts bytes into `tracker`.
  void downloadFile(const std::string& repo, const std::string& commit, const RepoFile& file,
                    const std::filesystem::path& destination, ProgressTracker& tracker,
                    std::stop_token stop = {}) const;

  // The files of `info` matching any pattern (all of them for no patterns).
  static std::vector<RepoFile> matchingFiles(const RepoInfo& info,
                                             const std::vector<std::string>& patterns);

  // Into the hub cache: models--<org>--<name>/{blobs,snapshots/<commit>,refs}.
  // Files already in the snapshot are not fetched again. Returns the snapshot
  // folder. Offline: the cached snapshot, or notFound.
  std::filesystem::path snapshotDownload(const std::string& repo, const std::string& revision,
                                         const std::vector<std::string>& patterns,
                                         ProgressCallback progress = {},
                                         std::stop_token stop = {}) const;

  // Into a plain folder, keeping the repository's relative paths. Files that
  // are there with the listed size are kept. Returns the listing used.
  RepoInfo downloadToFolder(const std::string& repo, const std::string& revision,
                            const std::vector<std::string>& patterns,
                            const std::filesystem::path& folder, ProgressCallback progress = {},
                            std::stop_token stop = {}) const;

  // The cached snapshot of `revision` (a branch name through refs/, or a
  // commit), without any request; nothing when it is not cached.
  std::optional<std::filesystem::path> localSnapshot(const std::string& repo,
                                                     const std::string& revision) const;

  // <cache>/models--<org>--<name>.
  std::optional<std::filesystem::path> repoCacheFolder(const std::string& repo) const;

  // "owner/name" with [A-Za-z0-9._-] parts, neither "." nor "..".
  static bool isValidRepoId(const std::string& repo);
  // Relative, "/"-separated, no empty, "." or ".." parts, no "\".
  static bool isSafeRelativePath(const std::string& path);

 private:
  HubOptions options_;
  FileTransfer transfer_;
  std::string endpoint_;
  std::optional<std::filesystem::path> cacheDirectory_;
  bool offline_ = false;
};

}  // namespace mirel::hub
