#include "hub/hub_client.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/hashing.h"
#include "base/logging.h"
#include "base/paths.h"
#include "hub/glob_pattern.h"

namespace mirel::hub {

namespace fs = std::filesystem;

namespace {

const base::Logger& logger() {
  static const base::Logger log{"HubClient"};
  return log;
}

constexpr const char* kDefaultEndpoint = "https://huggingface.co";

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

std::string escapeComponent(CURL* curl, const std::string& text) {
  char* escaped = curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size()));
  std::string out = escaped ? escaped : text;
  curl_free(escaped);
  return out;
}

// Each part escaped, the slashes kept.
std::string escapePath(CURL* curl, const std::string& path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    out += escapeComponent(curl, path.substr(start, slash - start));
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

struct CurlHandle {
  CURL* curl;
  CurlHandle() : curl(curl_easy_init()) {
    if (!curl) throw HubError(HubError::Kind::io, "Could not start a network transfer");
  }
  ~CurlHandle() { curl_easy_cleanup(curl); }
};

// What one transfer needs in its callbacks.
struct Transfer {
  std::stop_token stop;
  std::string* body = nullptr;  // listing: into memory
  std::FILE* file = nullptr;    // download: onto the disk
  ProgressTracker* tracker = nullptr;
  std::uint64_t received = 0;
  bool writeFailed = false;
};

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->body) {
    t->body->append(data, n);
  } else if (t->file) {
    if (std::fwrite(data, 1, n, t->file) != n) {
      t->writeFailed = true;
      return 0;
    }
  }
  t->received += n;
  if (t->tracker) t->tracker->add(n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop.stop_requested() ? 1 : 0;
}

void configure(CURL* curl, const std::string& url, Transfer& t, const HubOptions& options) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "mirel-hub/1");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stallTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024L);
}

// Turns a finished transfer into success or the matching HubError.
void check(CURL* curl, CURLcode rc, const Transfer& t, const std::string& what) {
  if (rc == CURLE_OK) return;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (t.stop.stop_requested() || rc == CURLE_ABORTED_BY_CALLBACK) {
    throw HubError(HubError::Kind::cancelled, "The download of " + what + " was cancelled");
  }
  if (t.writeFailed) throw HubError(HubError::Kind::io, "Could not write " + what + " to the disk");
  switch (rc) {
    case CURLE_HTTP_RETURNED_ERROR:
      if (status == 401 || status == 403) {
        throw HubError(HubError::Kind::authorizationRequired,
                       "The model hub requires authorisation for " + what, status);
      }
      if (status == 404) throw HubError(HubError::Kind::notFound, what + " was not found on the model hub", status);
      throw HubError(HubError::Kind::httpStatus,
                     "The model hub answered " + std::to_string(status) + " for " + what, status);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      throw HubError(HubError::Kind::notConnected,
                     "Could not connect to the model hub: " + std::string(curl_easy_strerror(rc)));
    case CURLE_OPERATION_TIMEDOUT:
      throw HubError(HubError::Kind::timedOut, "The model hub stopped responding while fetching " + what);
    case CURLE_WRITE_ERROR:
      throw HubError(HubError::Kind::io, "Could not write " + what + " to the disk");
    default:
      throw HubError(HubError::Kind::transferFailed,
                     "The transfer of " + what + " failed: " + std::string(curl_easy_strerror(rc)), status);
  }
}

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

HubClient::HubClient(HubOptions options) : options_(std::move(options)) {
  initCurlOnce();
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
  for (auto part : {repo.substr(0, slash), repo.substr(slash + 1)}) {
    if (part == "." || part == ".." || part.find("..") != std::string::npos) return false;
  }
  return true;
}

bool HubClient::isSafeRelativePath(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos) return false;
  if (path.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const std::string part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

RepoInfo HubClient::repoInfo(const std::string& repo, const std::string& revision,
                             std::stop_token stop) const {
  if (!isValidRepoId(repo)) {
    throw HubError(HubError::Kind::invalidResponse, "Invalid repository identifier '" + repo + "'");
  }
  if (offline_) throw HubError(HubError::Kind::notConnected, "The model hub is offline (HF_HUB_OFFLINE)");
  CurlHandle h;
  std::string body;
  Transfer t;
  t.stop = stop;
  t.body = &body;
  const std::string url = endpoint_ + "/api/models/" + repo + "/revision/" +
                          escapeComponent(h.curl, revision) + "?blobs=true";
  configure(h.curl, url, t, options_);
  check(h.curl, curl_easy_perform(h.curl), t, "the listing of " + repo);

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
        f.blobName = lfs.value("sha256", lfs.value("oid", std::string()));
        if (lfs.contains("size") && lfs["size"].is_number_unsigned()) f.size = lfs["size"].get<std::uint64_t>();
      }
      if (f.blobName.empty()) f.blobName = sibling.value("blobId", std::string());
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
  if (stop.stop_requested()) throw HubError(HubError::Kind::cancelled, "The download of " + file.path + " was cancelled");
  createFolders(destination.parent_path());
  const fs::path partial = destination.string() + ".incomplete";

  CurlHandle h;
  std::FILE* out = std::fopen(partial.c_str(), "wb");
  if (!out) throw HubError(HubError::Kind::io, "Could not create " + partial.string());
  Transfer t;
  t.stop = stop;
  t.file = out;
  t.tracker = &tracker;
  const std::string url = endpoint_ + "/" + repo + "/resolve/" + commit + "/" + escapePath(h.curl, file.path);
  configure(h.curl, url, t, options_);
  const CURLcode rc = curl_easy_perform(h.curl);
  const bool closed = std::fclose(out) == 0;

  auto discard = [&] {
    std::error_code ec;
    fs::remove(partial, ec);
    tracker.takeBack(t.received);
  };
  try {
    check(h.curl, rc, t, file.path);
    if (!closed) throw HubError(HubError::Kind::io, "Could not write " + file.path + " to the disk");
    if (file.size && t.received != *file.size) {
      throw HubError(HubError::Kind::transferFailed,
                     "The transfer of " + file.path + " ended after " + std::to_string(t.received) +
                         " of " + std::to_string(*file.size) + " bytes");
    }
    std::error_code ec;
    fs::rename(partial, destination, ec);
    if (ec) throw HubError(HubError::Kind::io, "Could not move " + file.path + " into place: " + ec.message());
  } catch (...) {
    discard();
    throw;
  }
}

std::optional<fs::path> HubClient::repoCacheFolder(const std::string& repo) const {
  if (!cacheDirectory_ || !isValidRepoId(repo)) return std::nullopt;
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
  if (auto ref = base::readFileBytes(*folder / "refs" / revision)) {
    commit = *ref;
    while (!commit.empty() && (commit.back() == '\n' || commit.back() == ' ')) commit.pop_back();
  } else if (!isHexName(revision)) {
    return std::nullopt;
  }
  if (!isHexName(commit)) return std::nullopt;
  fs::path snapshot = *folder / "snapshots" / commit;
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
        blob = blobs / base::sha256HexOfFile(landing);
        fs::rename(landing, blob, ec);
        if (ec) throw HubError(HubError::Kind::io, "Could not store " + f.path + ": " + ec.message());
      }
    }
    createFolders(entry.parent_path());
    fs::remove(entry, ec);  // a dangling link left by another tool
    fs::path up;
    for (std::size_t depth = std::count(f.path.begin(), f.path.end(), '/') + 2; depth > 0; --depth) up /= "..";
    fs::create_symlink(up / "blobs" / blob.filename(), entry, ec);
    if (ec) {
      fs::copy_file(blob, entry, fs::copy_options::overwrite_existing, ec);
      if (ec) throw HubError(HubError::Kind::io, "Could not place " + f.path + ": " + ec.message());
    }
  }
  std::error_code ec;
  createFolders(snapshot);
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
