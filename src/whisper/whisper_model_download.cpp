/*
 * Downloads a Whisper model folder from a model hub and moves it into place once it is complete. A
 * request that names a repository goes through downloadCustom, the others through downloadBuiltIn
 * and its table of variants. Both list the wanted files first, fetch them into a staging folder,
 * check the result and only then install it at the destination. That order matters: a failed check
 * or a cancellation is thrown before install is reached. Hub cancellations leave as
 * base::TaskCancelled on both routes.
 */
#include "whisper/whisper_model_download.h"

#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/logging.h"
#include "base/task_pool.h"
#include "common/model_paths.h"
#include "hub/staging_folder.h"
#include "whisper/whisper_variants.h"

namespace mirel::whisper {

namespace fs = std::filesystem;

namespace {

const base::Logger& logger() {
  static const base::Logger log{"WhisperDownload"};
  return log;
}

// The commit comes from the same repoInfo answer as the file list, so a branch that moves during
// the download cannot mix two versions.
struct Planned {
  std::string repository;
  std::string commit;
  hub::RepoFile file;
  fs::path relative;  // where it goes inside the model folder
};

// Turns the hub's cancellation into the task system's, which callers test for.
template <class F>
auto translatingCancellation(F&& f) {
  try {
    return f();
  } catch (const hub::HubError& e) {
    if (e.kind() == hub::HubError::Kind::cancelled) throw base::TaskCancelled();
    // Rethrows the same exception, so other hub errors reach the caller with their kind intact.
    throw;
  }
}

// Files are fetched one after another with one tracker, so progress runs over the whole plan and
// does not restart for each file.
void fetchAll(const hub::HubClient& hub, const std::vector<Planned>& plan, const fs::path& folder,
              hub::ProgressTracker& tracker, std::stop_token stop) {
  for (const auto& p : plan) {
    base::throwIfStopped(stop);
    hub.downloadFile(p.repository, p.commit, p.file, folder / p.relative, tracker, stop);
  }
}

std::uint64_t totalBytes(const std::vector<Planned>& plan) {
  std::uint64_t total = 0;
  // A file of unknown size counts as 0, so the total can be lower than what is transferred.
  for (const auto& p : plan) total += p.file.size.value_or(0);
  return total;
}

// Appends to out, so files from several repositories can share one plan. The prefix is cut from
// each path: "small/config.json" with prefix "small/" is stored as "config.json". Patterns must
// match only paths under the prefix, since the cut goes by length and does not compare.
void plan(std::vector<Planned>& out, const std::string& repository, const hub::RepoInfo& info,
          const std::vector<std::string>& patterns, const std::string& prefix = {}) {
  for (const auto& f : hub::HubClient::matchingFiles(info, patterns)) {
    std::string relative = f.path.substr(prefix.size());
    if (relative.empty()) continue;
    out.push_back({repository, info.commit, f, fs::path(relative)});
  }
}

hub::ProgressCallback fractionReporter(const std::function<void(double)>& progress) {
  // Wrapping an empty function would throw on the first progress report, so an empty callback is
  // passed on instead.
  if (!progress) return {};
  return [progress](const hub::TransferProgress& p) { progress(p.fraction()); };
}

bool hasTokenizer(const fs::path& folder) {
  // With the error code, a file system error counts as "not there" and does not throw.
  std::error_code ec;
  return fs::exists(folder / "tokenizer.json", ec) || fs::exists(folder / "vocab.json", ec);
}

}  // namespace

WhisperModelDownloader::WhisperModelDownloader(hub::HubOptions options) : hub_(std::move(options)) {}

bool WhisperModelDownloader::isValidVariant(const std::string& variant) {
  return hub::HubClient::isSafeRelativePath(variant);
}

fs::path WhisperModelDownloader::download(const WhisperDownloadRequest& request) const {
  // Checked before any request to the hub, as both routes need the folder to build their
  // destination.
  if (!request.downloadBase) {
    throw WhisperDownloadError("No application data folder is available for the model");
  }
  return translatingCancellation([&] {
    return request.repository ? downloadCustom(request, *request.downloadBase)
                              : downloadBuiltIn(request, *request.downloadBase);
  });
}

fs::path WhisperModelDownloader::downloadBuiltIn(const WhisperDownloadRequest& request,
                                                 const fs::path& base) const {
  const WhisperVariantSource* source = whisperVariantSource(request.variant);
  if (!source) throw WhisperDownloadError("Unknown Whisper variant '" + request.variant + "'");
  const fs::path destination =
      base / "models" / fs::path(std::string(common::ModelPaths::kWhisperModelRepository)) / source->variant;

  std::vector<Planned> files;
  const auto weights = hub_.repoInfo(source->weightsRepository, request.revision, request.stop);
  plan(files, source->weightsRepository, weights, source->weightsPatterns);
  // The requested revision belongs to the weights repository; the tokenizer has its own and is
  // taken from main.
  const auto tokenizer = hub_.repoInfo(source->tokenizerRepository, "main", request.stop);
  plan(files, source->tokenizerRepository, tokenizer, source->tokenizerPatterns);

  hub::ProgressTracker tracker(totalBytes(files), fractionReporter(request.progress), hub_.progressInterval());
  hub::StagingFolder staging(destination);
  fetchAll(hub_, files, staging.path(), tracker, request.stop);
  std::error_code ec;
  // A pattern that matches nothing raises no error by itself, so the file is looked for in the
  // staging folder before anything is installed.
  if (!fs::exists(staging.path() / "config.json", ec)) {
    throw WhisperDownloadError(source->weightsRepository + " holds no config.json");
  }
  // The last point at which a stop request takes effect; the install after it does not look at the
  // token.
  base::throwIfStopped(request.stop);
  staging.install(destination);
  // Comes after the install, so progress is finished only when the folder is in place.
  tracker.finish();
  logger().info("Downloaded Whisper variant %s into %s", source->variant, destination.string());
  return destination;
}

fs::path WhisperModelDownloader::downloadCustom(const WhisperDownloadRequest& request,
                                                const fs::path& base) const {
  const std::string& repository = *request.repository;
  if (!hub::HubClient::isValidRepoId(repository)) {
    throw WhisperDownloadError("Invalid repository '" + repository +
                               "': expected owner/name with letters, digits, '.', '_' or '-'");
  }
  // The variant becomes part of both the destination path and the prefix inside the repository, so
  // it has to be a plain relative path.
  if (!isValidVariant(request.variant)) {
    throw WhisperDownloadError("Invalid variant '" + request.variant +
                               "': expected a folder inside the repository, without '.', '..' or '\\'");
  }
  const fs::path destination = base / "models" / fs::path(repository) / fs::path(request.variant);

  const auto info = hub_.repoInfo(repository, request.revision, request.stop);
  std::vector<Planned> files;
  // The slash keeps variant "small" from also matching files under "small.en/".
  const std::string prefix = request.variant + "/";
  bool inFolder = false, atRoot = false;
  for (const auto& f : info.files) {
    if (f.path == prefix + "config.json") inFolder = true;
    if (f.path == "config.json") atRoot = true;
  }
  // The variant's own folder wins over the root when both hold a config.json. In the root case no
  // prefix is cut, and the files keep their paths.
  if (inFolder) {
    plan(files, repository, info, {prefix + "*"}, prefix);
  } else if (atRoot) {
    plan(files, repository, info, {});
  } else {
    throw WhisperDownloadError(repository + " has no config.json in '" + request.variant + "' or at its root");
  }

  hub::ProgressTracker tracker(totalBytes(files), fractionReporter(request.progress), hub_.progressInterval());
  hub::StagingFolder staging(destination);
  fetchAll(hub_, files, staging.path(), tracker, request.stop);

  // Some repositories hold only weights. The tokenizer is then chosen by vocabulary size, which
  // can be read only now that config.json has been fetched.
  if (!hasTokenizer(staging.path())) {
    auto config = base::readFileBytes(staging.path() / "config.json");
    int vocabulary = 0;
    try {
      // A config.json that cannot be read, or has no n_vocab, gives 0 and goes on to the lookup
      // below. Broken JSON or an n_vocab of the wrong type throws and is reported as unreadable.
      vocabulary = nlohmann::json::parse(config.value_or("{}")).value("n_vocab", 0);
    } catch (const nlohmann::json::exception&) {
      throw WhisperDownloadError("The config.json of " + repository + " cannot be read");
    }
    auto source = tokenizerRepositoryForVocabularySize(vocabulary);
    if (!source) {
      throw WhisperDownloadError(repository + " has no tokenizer files and no known vocabulary size (n_vocab " +
                                 std::to_string(vocabulary) + ")");
    }
    std::vector<Planned> tokenizerFiles;
    plan(tokenizerFiles, *source, hub_.repoInfo(*source, "main", request.stop), whisperTokenizerPatterns());
    // These files were not part of the first tracker's total, so they get their own without a
    // callback and do not disturb the reported fraction.
    hub::ProgressTracker quiet(totalBytes(tokenizerFiles), {}, hub_.progressInterval());
    fetchAll(hub_, tokenizerFiles, staging.path(), quiet, request.stop);
  }
  base::throwIfStopped(request.stop);
  std::error_code ec;
  // A variant may have several levels, such as "a/b", whose parent folders need not exist yet.
  fs::create_directories(destination.parent_path(), ec);
  staging.install(destination);
  tracker.finish();
  logger().info("Downloaded %s/%s into %s", repository, request.variant, destination.string());
  return destination;
}

}  // namespace mirel::whisper
