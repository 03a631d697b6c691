/*
 * Reads a repository's listing from the hub, picks the files whose paths match the patterns, and
 * fetches them into the shared cache or a plain folder. Both routes go through repoInfo(), which
 * turns the revision into a commit, so the files of one run belong together even if the branch
 * moves meanwhile. In the cache, blobs hold the content, snapshots link to it, and refs map a
 * revision to its commit; localSnapshot() follows that layout back without the network.
 */
#include "hub/hub_client.h"

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/hashing.h"
#include "base/logging.h"
#include "base/paths.h"
#include "base/task_pool.h"
#include "hub/glob_pattern.h"

namespace mirel::hub {

namespace fs = std::filesystem;

namespace {

const base::Logger& logger() {
  static const base::Logger log{"HubClient"};
  return log;
}

constexpr const char* kDefaultEndpoint = "https://huggingface.co";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool envFlag(const char* name) {
  auto v = env(name);
  if (!v) return false;
  return *v == "1" || *v == "true" || *v == "TRUE" || *v == "yes" || *v == "ON" || *v == "on";
}

// Lowercase digits only, at most 128. Names that pass become file and folder names in the cache,
// so this also keeps separators and dots out of those paths.
bool isHexName(const std::string& s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::uint64_t fileSize(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

void createFolders(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw HubError(HubError::Kind::io, "Could not create " + dir.string() + ": " + ec.message());
}

}  // namespace

// The HubOptions object is sliced to its TransferOptions base for transfer_. That reads options_,
// not the moved-from parameter, and relies on options_ being declared first in the class.
HubClient::HubClient(HubOptions options) : options_(std::move(options)), transfer_(options_) {
  // Trailing slashes go because the request paths appended later start with one: "host/" plus
  // "/api" would give a double slash.
  endpoint_ = !options_.endpoint.empty() ? options_.endpoint : env("HF_ENDPOINT").value_or(kDefaultEndpoint);
  while (endpoint_.size() > 1 && endpoint_.back() == '/') endpoint_.pop_back();
  if (options_.cacheDirectory) {
    cacheDirectory_ = options_.cacheDirectory;
  } else if (auto hubCache = env("HF_HUB_CACHE")) {
    cacheDirectory_ = fs::path(*hubCache);
  } else {
    cacheDirectory_ = base::paths::hubCacheDirectory();
  }
  offline_ = options_.offline ? *options_.offline : envFlag("HF_HUB_OFFLINE");
}

bool HubClient::isValidRepoId(const std::string& repo) {
  static const std::regex pattern("^[A-Za-z0-9._-]+/[A-Za-z0-9._-]+$");
  if (!std::regex_match(repo, pattern)) return false;
  const auto slash = repo.find('/');
  // The pattern lets dots through, so ".." is refused here, also inside a longer part such as
  // "a..b"; the name later becomes a cache folder.
  for (auto part : {repo.substr(0, slash), repo.substr(slash + 1)}) {
    if (part == "." || part == ".." || part.find("..") != std::string::npos) return false;
  }
  return true;
}

bool HubClient::isSafeRelativePath(const std::string& path) { return FileTransfer::isSafeRelativePath(path); }

RepoInfo HubClient::repoInfo(const std::string& repo, const std::string& revision,
                             std::stop_token stop) const {
  if (!isValidRepoId(repo)) {
    throw HubError(HubError::Kind::invalidResponse, "Invalid repository identifier '" + repo + "'");
  }
  if (offline_) throw HubError(HubError::Kind::notConnected, "The model hub is offline (HF_HUB_OFFLINE)");
  // The revision is escaped as one component: a branch "dev/x" is sent as "dev%2Fx" and stays a
  // single path segment.
  const std::string body = transfer_.fetchText(endpoint_ + "/api/models/" + repo + "/revision/" +
                                                   FileTransfer::escapeComponent(revision) + "?blobs=true",
                                               "the listing of " + repo, stop);

  RepoInfo info;
  try {
    const auto json = nlohmann::json::parse(body);
    info.commit = json.at("sha").get<std::string>();
    for (const auto& sibling : json.value("siblings", nlohmann::json::array())) {
      RepoFile f;
      f.path = sibling.at("rfilename").get<std::string>();
      if (sibling.contains("size") && sibling["size"].is_number_unsigned()) f.size = sibling["size"].get<std::uint64_t>();
      if (sibling.contains("lfs") && sibling["lfs"].is_object()) {
        const auto& lfs = sibling["lfs"];
        // For LFS entries the digest is preferred as blob name, then the oid; when both are
        // absent, blobId below is used. A wrongly typed value throws and ends in the catch as
        // invalidResponse.
        f.blobName = lfs.value("sha256", lfs.value("oid", std::string()));
        if (lfs.contains("size") && lfs["size"].is_number_unsigned()) f.size = lfs["size"].get<std::uint64_t>();
      }
      if (f.blobName.empty()) f.blobName = sibling.value("blobId", std::string());
      // A name that is not plain hex is dropped, not fatal: snapshotDownload() then names the blob
      // by hashing its content.
      if (!isHexName(f.blobName)) f.blobName.clear();
      info.files.push_back(std::move(f));
    }
  } catch (const nlohmann::json::exception& e) {
    throw HubError(HubError::Kind::invalidResponse,
                   "The listing of " + repo + " could not be read: " + std::string(e.what()));
  }
  if (!isHexName(info.commit) || info.commit.size() < 7) {
    throw HubError(HubError::Kind::invalidResponse, "The listing of " + repo + " names no usable commit");
  }
  for (const auto& f : info.files) {
    if (!isSafeRelativePath(f.path)) {
      throw HubError(HubError::Kind::invalidResponse,
                     "The listing of " + repo + " holds an unsafe path '" + f.path + "'");
    }
  }
  return info;
}

std::vector<RepoFile> HubClient::matchingFiles(const RepoInfo& info,
                                               const std::vector<std::string>& patterns) {
  std::vector<RepoFile> out;
  for (const auto& f : info.files) {
    if (matchesAny(patterns, f.path)) out.push_back(f);
  }
  return out;
}

void HubClient::downloadFile(const std::string& repo, const std::string& commit, const RepoFile& file,
                             const fs::path& destination, ProgressTracker& tracker,
                             std::stop_token stop) const {
  if (!isSafeRelativePath(file.path)) {
    throw HubError(HubError::Kind::invalidResponse, "Unsafe file path '" + file.path + "'");
  }
  if (offline_) throw HubError(HubError::Kind::notConnected, "The model hub is offline (HF_HUB_OFFLINE)");
  transfer_.download({endpoint_ + "/" + repo + "/resolve/" + commit + "/" + FileTransfer::escapePath(file.path),
                      file.path, file.size, file.sha256, std::nullopt},
                     destination, tracker, stop);
}

std::optional<fs::path> HubClient::repoCacheFolder(const std::string& repo) const {
  if (!cacheDirectory_ || !isValidRepoId(repo)) return std::nullopt;
  // The id check guarantees exactly one slash, so find() succeeds: "org/name" becomes
  // "models--org--name".
  std::string name = "models--" + repo;
  const auto slash = name.find('/');
  name.replace(slash, 1, "--");
  return *cacheDirectory_ / name;
}

std::optional<fs::path> HubClient::localSnapshot(const std::string& repo, const std::string& revision) const {
  auto folder = repoCacheFolder(repo);
  if (!folder || revision.empty() || revision.find('/') != std::string::npos || revision == "..") return std::nullopt;
  std::error_code ec;
  std::string commit = revision;
  // A ref file wins over reading the revision as a commit, so "main" resolves through refs/main,
  // while a hash with no ref is used directly.
  if (auto ref = base::readFileBytes(*folder / "refs" / revision)) {
    commit = *ref;
    while (!commit.empty() && (commit.back() == '\n' || commit.back() == ' ')) commit.pop_back();
  } else if (!isHexName(revision)) {
    return std::nullopt;
  }
  if (!isHexName(commit)) return std::nullopt;
  fs::path snapshot = *folder / "snapshots" / commit;
  // Only the folder's presence is tested, so a snapshot fetched with narrow patterns is returned
  // as well.
  if (!fs::is_directory(snapshot, ec)) return std::nullopt;
  return snapshot;
}

fs::path HubClient::snapshotDownload(const std::string& repo, const std::string& revision,
                                     const std::vector<std::string>& patterns, ProgressCallback progress,
                                     std::stop_token stop) const {
  if (offline_) {
    if (auto cached = localSnapshot(repo, revision)) return *cached;
    throw HubError(HubError::Kind::notFound,
                   repo + " is not in the local model cache and the model hub is offline");
  }
  auto folder = repoCacheFolder(repo);
  if (!folder) throw HubError(HubError::Kind::io, "No model cache folder is available");

  const RepoInfo info = repoInfo(repo, revision, stop);
  const auto files = matchingFiles(info, patterns);
  const fs::path snapshot = *folder / "snapshots" / info.commit;
  const fs::path blobs = *folder / "blobs";

  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size.value_or(0);
  ProgressTracker tracker(total, std::move(progress), options_.progressInterval);

  for (const auto& f : files) {
    const fs::path entry = snapshot / fs::path(f.path);
    std::error_code ec;
    if (fs::is_regular_file(entry, ec)) {  // follows the link to its blob
      tracker.skip(f.size.value_or(fileSize(entry)));
      continue;
    }
    createFolders(blobs);
    fs::path blob;
    // Blobs are shared by all snapshots of the repository, so a file unchanged between commits
    // needs a link, not a download. A listed size must match; without one the name is enough.
    if (!f.blobName.empty() && fs::is_regular_file(blobs / f.blobName, ec) &&
        (!f.size || fileSize(blobs / f.blobName) == *f.size)) {
      blob = blobs / f.blobName;
      tracker.skip(f.size.value_or(0));
    } else {
      // Unnamed blobs get a temporary name and are named by their digest.
      const fs::path landing = blobs / (f.blobName.empty() ? ".download-" + info.commit : f.blobName);
      downloadFile(repo, info.commit, f, landing, tracker, stop);
      blob = landing;
      if (f.blobName.empty()) {
        try {
          blob = blobs / base::sha256HexOfFile(landing, stop);
        } catch (const base::TaskCancelled&) {
          // Hashing signals a stop with its own exception type, translated here because callers
          // expect HubError. The landing file goes, since its temporary name says nothing about
          // its content.
          fs::remove(landing, ec);
          throw HubError(HubError::Kind::cancelled, "The download of " + f.path + " was cancelled");
        }
        // Frees the temporary name, which every unnamed file of this commit shares, before the
        // loop reaches the next one.
        fs::rename(landing, blob, ec);
        if (ec) throw HubError(HubError::Kind::io, "Could not store " + f.path + ": " + ec.message());
      }
    }
    createFolders(entry.parent_path());
    fs::remove(entry, ec);  // a dangling link left by another tool
    fs::path up;
    // A link target is relative to the link's own folder. For "sub/a.json" one slash plus two
    // gives "../../..", which climbs out of sub, the commit and snapshots to the folder that holds
    // blobs.
    for (std::size_t depth = std::count(f.path.begin(), f.path.end(), '/') + 2; depth > 0; --depth) up /= "..";
    fs::create_symlink(up / "blobs" / blob.filename(), entry, ec);
    if (ec) {
      // Some systems refuse symbolic links; a full copy then takes the link's place and still
      // passes the is_regular_file() check next time.
      fs::copy_file(blob, entry, fs::copy_options::overwrite_existing, ec);
      if (ec) throw HubError(HubError::Kind::io, "Could not place " + f.path + ": " + ec.message());
    }
  }
  std::error_code ec;
  // Needed when no file matched: the loop made no folder, and localSnapshot() requires one.
  createFolders(snapshot);
  // Written after all files are placed, so a run that fails earlier leaves the ref at its previous
  // commit. A revision that is the commit itself needs no ref.
  if (revision != info.commit) {
    createFolders(*folder / "refs");
    try {
      base::writeFileAtomically(*folder / "refs" / revision, info.commit);
    } catch (const std::exception& e) {
      throw HubError(HubError::Kind::io, std::string("Could not record the revision: ") + e.what());
    }
  }
  tracker.finish();
  logger().info("Fetched %d files of %s at %s", static_cast<int>(files.size()), repo, info.commit);
  return snapshot;
}

RepoInfo HubClient::downloadToFolder(const std::string& repo, const std::string& revision,
                                     const std::vector<std::string>& patterns, const fs::path& folder,
                                     ProgressCallback progress, std::stop_token stop) const {
  const RepoInfo info = repoInfo(repo, revision, stop);
  const auto files = matchingFiles(info, patterns);
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size.value_or(0);
  ProgressTracker tracker(total, std::move(progress), options_.progressInterval);
  createFolders(folder);
  for (const auto& f : files) {
    const fs::path destination = folder / fs::path(f.path);
    std::error_code ec;
    // A file without a listed size cannot be compared and is fetched again on each call. Finished
    // files stay after a failure, so a repeated call can skip those with a listed size.
    if (f.size && fs::is_regular_file(destination, ec) && fileSize(destination) == *f.size) {
      tracker.skip(*f.size);
      continue;
    }
    downloadFile(repo, info.commit, f, destination, tracker, stop);
  }
  tracker.finish();
  return info;
}

}  // namespace mirel::hub
