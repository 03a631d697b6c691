#pragma once
// The pinned, verified download of the EmbeddingGemma model folder, shared
// by the catalogue's download and the engine's load.
//
//   auto folder = EmbeddingGemmaDownload::shared().ensureModels(onProgress, stop);
//
// The manifest's SHA-256 is pinned by the build, so the manifest, and through
// it every file, is exactly one known set. Intact files are reused after
// hashing; the rest come from the host through a temporary file beside their
// destination; "manifest.json" is written last, so a verifying manifest with
// every file at its size marks a complete folder. One job runs at a time:
// later callers wait for it and share its result; only the caller that
// started it can cancel it (base::TaskCancelled reaches every waiter).
// ensureModels blocks; call it from a pool task.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "hub/file_transfer.h"
#include "transcription/embedding_gemma/embedding_gemma_models.h"

namespace mirel::transcription {

class EmbeddingGemmaDownload {
 public:
  using ProgressFn = std::function<void(double)>;

  struct Options {
    // HTTPS, path ending "/eg2demo/"; an http URL only on the loopback host
    // (tests). Empty with an empty digest: nothing configured.
    std::string baseUrl;
    // 64 lower-case hex digits: the SHA-256 of the manifest's bytes.
    std::string manifestSha256;
    // Empty: <application data>/EmbeddingGemma/v5, found at each call.
    std::optional<std::filesystem::path> folder;
    hub::TransferOptions transfer = defaultTransferOptions();
  };

  static constexpr std::uint64_t kMaxManifestBytes = 4u << 20;
  static hub::TransferOptions defaultTransferOptions();

  // The build's host and digest (MIREL_EMBEDDING_GEMMA_BASE_URL and
  // MIREL_EMBEDDING_GEMMA_MANIFEST_SHA256), created on first use.
  static EmbeddingGemmaDownload& shared();

  // Throws std::invalid_argument when exactly one of URL and digest is set,
  // the URL is neither HTTPS nor loopback http, or the digest is malformed.
  explicit EmbeddingGemmaDownload(Options options);
  // Waits for a running job.
  ~EmbeddingGemmaDownload();
  EmbeddingGemmaDownload(const EmbeddingGemmaDownload&) = delete;
  EmbeddingGemmaDownload& operator=(const EmbeddingGemmaDownload&) = delete;

  // The verified model folder. `progress` (this caller's, when it starts the
  // job) gets the accepted fraction of the manifest's bytes after each file.
  // Throws TranscriptionEngineError, hub::HubError (transport), the file
  // system's and JSON errors, and base::TaskCancelled.
  std::filesystem::path ensureModels(ProgressFn progress, std::stop_token stop = {});

  // The pinned digest against these bytes, then decoded.
  EmbeddingGemmaModels::Manifest verifyManifest(std::string_view bytes) const;
  // "manifest.json" of `folder` verifies and every file has its size.
  bool isDownloaded(const std::filesystem::path& folder) const;
  // The model folder; none when the application data folder is unknown.
  std::optional<std::filesystem::path> modelFolder() const;
  bool isConfigured() const { return !options_.baseUrl.empty(); }

  // Lower-case hex SHA-256 of a file read in 1 MiB blocks; `stop` is
  // checked between blocks (base::TaskCancelled).
  static std::string sha256OfFile(const std::filesystem::path& file, std::stop_token stop = {});

 private:
  struct Job;

  std::filesystem::path download(const ProgressFn& progress, std::stop_token stop) const;

  Options options_;
  std::mutex mutex_;
  std::shared_ptr<Job> pending_;
  std::jthread worker_;  // the latest job's thread
};

}  // namespace mirel::transcription
