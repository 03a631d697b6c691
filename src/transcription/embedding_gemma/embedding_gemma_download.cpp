/*
 * Fetches and checks the model folder on one worker thread at a time. ensureModels either joins
 * the job in pending_ or starts one, and the result or exception reaches every waiter through the
 * job's shared future. The job first obtains a manifest that matches the configured digest, then
 * hashes each listed file and downloads those that are missing or differ. mutex_ guards pending_
 * and worker_, and the worker itself never takes it, which is what allows joining the thread while
 * the lock is held.
 */
#include "transcription/embedding_gemma/embedding_gemma_download.h"

#include <future>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/hashing.h"
#include "base/task_pool.h"
#include "common/model_licenses.h"
#include "common/model_paths.h"
#include "hub/hub_error.h"
#include "hub/transfer_progress.h"
#include "transcription/transcription_engine_error.h"

#ifndef MIREL_EMBEDDING_GEMMA_BASE_URL
#define MIREL_EMBEDDING_GEMMA_BASE_URL ""
#endif
#ifndef MIREL_EMBEDDING_GEMMA_MANIFEST_SHA256
#define MIREL_EMBEDDING_GEMMA_MANIFEST_SHA256 ""
#endif

namespace mirel::transcription {

namespace fs = std::filesystem;
using hub::HubError;

namespace {

bool isLowerHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// https://..., or http:// on the loopback host only.
bool isAcceptableBaseUrl(std::string_view url) {
  if (url.empty() || url.back() != '/') return false;
  if (startsWith(url, "https://")) return url.size() > 9;
  for (std::string_view host : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (startsWith(url, host) && (url[host.size()] == ':' || url[host.size()] == '/')) return true;
  }
  return false;
}

// The host answered with an error status (not a broken transfer).
bool isHttpRefusal(const HubError& e) {
  switch (e.kind()) {
    case HubError::Kind::notFound:
    case HubError::Kind::httpStatus:
    case HubError::Kind::authorizationRequired:
      // A status of 0 means no HTTP answer was recorded, so the caller rethrows the original error
      // instead of reporting a refusal.
      return e.status() != 0;
    default:
      return false;
  }
}

TranscriptionEngineError integrityFailure(const std::string& path) {
  return TranscriptionEngineError::downloadFailed("EG2 integrity check failed: " + path);
}

}  // namespace

// State of one run, held by shared_ptr from the worker and from each waiting caller, so it
// outlives whichever finishes first. The shared future lets several callers read the same path or
// exception.
struct EmbeddingGemmaDownload::Job {
  std::stop_source stop;
  std::promise<fs::path> promise;
  std::shared_future<fs::path> result = promise.get_future().share();
};

hub::TransferOptions EmbeddingGemmaDownload::defaultTransferOptions() {
  hub::TransferOptions options;
  options.serverName = "EmbeddingGemma download host";
  options.redirectProtocols = "https";
  return options;
}

EmbeddingGemmaDownload& EmbeddingGemmaDownload::shared() {
  // If the constructor throws, the static stays uninitialised and the next call tries again.
  static auto* instance = [] {
    Options options;
    options.baseUrl = MIREL_EMBEDDING_GEMMA_BASE_URL;
    options.manifestSha256 = MIREL_EMBEDDING_GEMMA_MANIFEST_SHA256;
    return new EmbeddingGemmaDownload(std::move(options));  // lives as long as the process
  }();
  return *instance;
}

EmbeddingGemmaDownload::EmbeddingGemmaDownload(Options options) : options_(std::move(options)) {
  // Both empty is a valid, unconfigured object: construction succeeds and ensureModels throws
  // instead.
  if (options_.baseUrl.empty() != options_.manifestSha256.empty()) {
    throw std::invalid_argument("EmbeddingGemma download: give both the base URL and the manifest digest, or neither");
  }
  if (!isConfigured()) return;
  if (!isAcceptableBaseUrl(options_.baseUrl)) {
    throw std::invalid_argument("EmbeddingGemma download: the base URL must be HTTPS and end with '/': " +
                                options_.baseUrl);
  }
  if (!isLowerHexDigest(options_.manifestSha256)) {
    throw std::invalid_argument("EmbeddingGemma download: the manifest digest must be 64 lower-case hex digits");
  }
}

EmbeddingGemmaDownload::~EmbeddingGemmaDownload() {
  // Joins without asking the job to stop, so destruction can last as long as the rest of the
  // download. Holding the lock here cannot deadlock, since the worker does not use mutex_.
  std::lock_guard lock(mutex_);
  if (worker_.joinable()) worker_.join();
}

std::optional<fs::path> EmbeddingGemmaDownload::modelFolder() const {
  if (options_.folder) return options_.folder;
  auto base = common::ModelPaths::appSupportDirectory();
  // A relative base would make the folder depend on the current working directory, so it counts as
  // unknown.
  if (!base || !base->is_absolute()) return std::nullopt;
  return *base / "EmbeddingGemma" / "v5";
}

// ---- single flight -----------------------------------------------------------

fs::path EmbeddingGemmaDownload::ensureModels(ProgressFn progress, std::stop_token stop) {
  if (!isConfigured()) {
    throw TranscriptionEngineError::downloadFailed("No EmbeddingGemma download host is configured in this build");
  }
  std::shared_ptr<Job> job;
  bool started = false;
  {
    std::lock_guard lock(mutex_);
    // A caller that joins here has its progress function dropped; only the starter's is moved into
    // the worker.
    if (pending_) {
      job = pending_;
    } else {
      job = std::make_shared<Job>();
      pending_ = job;
      started = true;
      // pending_ is cleared only after the result is set, so this join waits just for the old
      // thread to return. Nothing in that thread needs the lock held here.
      if (worker_.joinable()) worker_.join();  // the previous job has ended already
      worker_ = std::jthread([this, job, progress = std::move(progress)] {
        try {
          job->promise.set_value(download(progress, job->stop.get_token()));
        } catch (...) {
          // An exception escaping the thread function would end the process; stored in the
          // promise, it is rethrown by get() in every waiter.
          job->promise.set_exception(std::current_exception());
        }
      });
    }
  }
  // A joined caller registers nothing: its own stop does not end the job.
  if (!started) return job->result.get();

  {
    // Forwards this caller's stop to the job. If the stop was requested already, the callback runs
    // at once in the constructor; leaving the block unregisters it.
    std::stop_callback cancel(stop, [job] { job->stop.request_stop(); });
    // Waits without get(), which would throw on a failed job and skip the reset of pending_ below.
    // Every later call would then join the failed job and get its old error.
    job->result.wait();
  }
  {
    std::lock_guard lock(mutex_);
    if (pending_ == job) pending_.reset();
  }
  return job->result.get();
}

EmbeddingGemmaModels::Manifest EmbeddingGemmaDownload::verifyManifest(std::string_view bytes) const {
  // The digest is checked before parsing, so decode only ever sees the exact bytes the
  // configuration names.
  if (base::sha256Hex(bytes) != options_.manifestSha256) {
    throw TranscriptionEngineError::downloadFailed("EG2 manifest integrity check failed");
  }
  return EmbeddingGemmaModels::Manifest::decode(bytes);
}

bool EmbeddingGemmaDownload::isDownloaded(const fs::path& folder) const {
  const auto bytes = base::readFileBytes(folder / "manifest.json");
  if (!bytes) return false;
  try {
    const auto manifest = verifyManifest(*bytes);
    for (const auto& file : manifest.files) {
      // Compares sizes only, which keeps this check quick. A file altered at the same length
      // passes here and is caught by the hashing in download.
      if (!file.hasExpectedSize(folder)) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string EmbeddingGemmaDownload::sha256OfFile(const fs::path& file, std::stop_token stop) {
  return base::sha256HexOfFile(file, stop);
}

// ---- the job -------------------------------------------------------------------

fs::path EmbeddingGemmaDownload::download(const ProgressFn& progress, std::stop_token stop) const {
  const auto found = modelFolder();
  if (!found) {
    throw TranscriptionEngineError::downloadFailed(
        "The application data folder is unknown (neither XDG_DATA_HOME nor HOME names a folder)");
  }
  const fs::path folder = *found;
  const hub::FileTransfer transfer(options_.transfer);

  std::string bytes;
  std::optional<EmbeddingGemmaModels::Manifest> manifest;
  if (auto stored = base::readFileBytes(folder / "manifest.json")) {
    try {
      // Keeps the verified bytes as well as the decoded manifest, because the same bytes are
      // written back at the end.
      manifest = verifyManifest(*stored);
      bytes = std::move(*stored);
    } catch (const std::exception&) {
      // Altered or unreadable: fetched again below.
    }
  }
  if (!manifest) {
    try {
      bytes = transfer.fetchText(options_.baseUrl + "v5/manifest.json", "the EG2 manifest", stop, kMaxManifestBytes);
    } catch (const HubError& e) {
      if (e.kind() == HubError::Kind::cancelled) throw base::TaskCancelled();
      // A manifest above the limit is reported like one with the wrong digest.
      if (e.kind() == HubError::Kind::tooLarge) {
        throw TranscriptionEngineError::downloadFailed("EG2 manifest integrity check failed");
      }
      if (isHttpRefusal(e)) throw TranscriptionEngineError::downloadFailed("Unable to fetch EG2 manifest");
      throw;
    }
    manifest = verifyManifest(bytes);
  }

  std::uint64_t total = 0;
  for (const auto& file : manifest->files) total += file.size;
  fs::create_directories(folder);

  std::uint64_t accepted = 0;
  for (const auto& file : manifest->files) {
    base::throwIfStopped(stop);
    const fs::path destination = folder / fs::path(file.path);
    std::error_code ec;
    const bool present = fs::is_regular_file(destination, ec);
    // Files already present are hashed in full on every run, so an intact folder costs a complete
    // read but no transfer.
    if (!present || sha256OfFile(destination, stop) != file.sha256) {
      // An upper-case or malformed digest can never match: nothing to fetch.
      if (!isLowerHexDigest(file.sha256)) throw integrityFailure(file.path);
      hub::FileRequest request{options_.baseUrl + file.url, file.path, std::nullopt, file.sha256, file.size};
      // A tracker for this one transfer with an empty callback; the caller's progress moves only
      // when a whole file is accepted.
      hub::ProgressTracker tracker(0, {});
      try {
        transfer.download(request, destination, tracker, stop);
      } catch (const HubError& e) {
        switch (e.kind()) {
          case HubError::Kind::cancelled:
            throw base::TaskCancelled();
          case HubError::Kind::integrity:
          case HubError::Kind::tooLarge:
            throw integrityFailure(file.path);
          default:
            if (isHttpRefusal(e)) throw integrityFailure(file.path);
            throw;
        }
      }
    }
    accepted += file.size;
    // Files of 100 and 300 bytes report 0.25 and then 1.0, whether reused or fetched. A manifest
    // of empty files reports 1.0 instead of dividing by zero.
    if (progress) progress(total == 0 ? 1.0 : static_cast<double>(accepted) / static_cast<double>(total));
  }

  base::writeFileAtomically(folder / "manifest.json", bytes);
  common::ModelLicenses::installLicenseDocuments("embedding-gemma", folder);
  return folder;
}

}  // namespace mirel::transcription
