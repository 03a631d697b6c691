/*
 * Fetches text into memory and files onto the disk through libcurl, turning failures into
 * HubError. Both routes fill a Transfer, let configure point the curl callbacks at it, run the
 * transfer and have check read the outcome from the return code and the flags the callbacks left.
 * A file is written under a temporary name, then measured, hashed and renamed. A folder download
 * puts its files one after another into a staging folder, sharing one progress tracker, and
 * installs that folder only after the last one succeeds.
 */
#include "hub/file_transfer.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/hashing.h"
#include "base/task_pool.h"
#include "hub/staging_folder.h"

namespace mirel::hub {

namespace fs = std::filesystem;

namespace {

// Each FileTransfer constructor comes through here; call_once makes simultaneous first
// constructions wait for a single global initialisation.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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
  // Each caller sets either body or file, and onWrite sends the bytes to whichever is not null.
  std::string* body = nullptr;  // into memory
  std::FILE* file = nullptr;    // onto the disk
  ProgressTracker* tracker = nullptr;
  std::uint64_t received = 0;
  // Empty means no limit.
  std::optional<std::uint64_t> maxBytes;
  bool writeFailed = false;
  bool tooLarge = false;
};

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Comparing with the remaining room avoids an overflowing sum, and received never passes the
  // limit because every accepted chunk was tested here. With a limit of 100 and 90 received, 10
  // more bytes pass and 11 are refused. Returning 0 makes curl stop with a write error; the flag
  // tells check the real reason.
  if (t->maxBytes && n > *t->maxBytes - t->received) {
    t->tooLarge = true;
    return 0;
  }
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

// A nonzero result makes curl abort the transfer. Curl calls this even while no data arrives, so a
// stop request also ends a transfer that is still waiting.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop.stop_requested() ? 1 : 0;
}

// Curl keeps the address of t, so it must outlive the transfer.
void configure(CURL* curl, const std::string& url, Transfer& t, const TransferOptions& options) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, options.redirectProtocols.c_str());
  // This lets curl refuse a reply whose announced length is too large; onWrite still counts the
  // bytes itself, which covers a reply that announces none.
  if (t.maxBytes) curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*t.maxBytes));
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "mirel-hub/1");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  // Staying below one byte per second for stallTimeout ends the transfer as timed out. There is no
  // limit on the total time, so a large file may take as long as it needs while data keeps coming.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stallTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Without this curl would never call onProgress, and a stop request would go unnoticed during
  // the transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024L);
}

HubError cancelled(const std::string& what) {
  return HubError(HubError::Kind::cancelled, "The download of " + what + " was cancelled");
}

// Turns a finished transfer into success or the matching HubError.
void check(CURL* curl, CURLcode rc, const Transfer& t, const std::string& what, const std::string& server) {
  if (rc == CURLE_OK) return;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The stop request and the two flags are tested before the switch because a refusal in onWrite
  // reaches this point as a plain CURLE_WRITE_ERROR, which would hide the cause.
  if (t.stop.stop_requested() || rc == CURLE_ABORTED_BY_CALLBACK) throw cancelled(what);
  if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    throw HubError(HubError::Kind::tooLarge,
                   what + " from the " + server + " is longer than the " + std::to_string(t.maxBytes.value_or(0)) +
                       " bytes expected");
  }
  if (t.writeFailed) throw HubError(HubError::Kind::io, "Could not write " + what + " to the disk");
  switch (rc) {
    case CURLE_HTTP_RETURNED_ERROR:
      if (status == 401 || status == 403) {
        throw HubError(HubError::Kind::authorizationRequired, "The " + server + " requires authorisation for " + what,
                       status);
      }
      if (status == 404) throw HubError(HubError::Kind::notFound, what + " was not found on the " + server, status);
      throw HubError(HubError::Kind::httpStatus,
                     "The " + server + " answered " + std::to_string(status) + " for " + what, status);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      throw HubError(HubError::Kind::notConnected,
                     "Could not connect to the " + server + ": " + std::string(curl_easy_strerror(rc)));
    case CURLE_OPERATION_TIMEDOUT:
      throw HubError(HubError::Kind::timedOut, "The " + server + " stopped responding while fetching " + what);
    case CURLE_WRITE_ERROR:
      throw HubError(HubError::Kind::io, "Could not write " + what + " to the disk");
    default:
      throw HubError(HubError::Kind::transferFailed,
                     "The transfer of " + what + " failed: " + std::string(curl_easy_strerror(rc)), status);
  }
}

bool isSha256Hex(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The content's digest against the expected one, `stop` heeded while hashing.
void verifyDigest(const fs::path& file, const FileRequest& request, std::stop_token stop) {
  // Without an expected digest the content is accepted unhashed.
  if (!request.sha256) return;
  std::string actual;
  try {
    actual = base::sha256HexOfFile(file, stop);
  } catch (const base::TaskCancelled&) {
    throw cancelled(request.path);
  } catch (const std::runtime_error& e) {
    throw HubError(HubError::Kind::io, "Could not check " + request.path + ": " + e.what());
  }
  // Only the expected digest is lowered, so one given in capitals still matches; the computed one
  // has to be in lower case already.
  if (actual != lower(*request.sha256)) {
    throw HubError(HubError::Kind::integrity, "The download of " + request.path +
                                                  " failed its integrity check: its SHA-256 is " + actual +
                                                  ", expected " + lower(*request.sha256));
  }
}

}  // namespace

FileTransfer::FileTransfer(TransferOptions options) : options_(std::move(options)) { initCurlOnce(); }

bool FileTransfer::isSafeRelativePath(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos) return false;
  if (path.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  // Walks the path one component at a time: "a/b.txt" passes, while "a//b", "a/" and "../b" fail
  // on an empty or dotted part.
  while (true) {
    const auto slash = path.find('/', start);
    const std::string part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

std::string FileTransfer::escapeComponent(const std::string& text) {
  CurlHandle h;
  char* escaped = curl_easy_escape(h.curl, text.c_str(), static_cast<int>(text.size()));
  std::string out = escaped ? escaped : text;
  curl_free(escaped);
  return out;
}

// Escaping the whole path at once would turn its slashes into %2F, so each component is escaped
// alone and the slashes are put back: "a b/c" becomes "a%20b/c".
std::string FileTransfer::escapePath(const std::string& path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    out += escapeComponent(path.substr(start, slash - start));
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string FileTransfer::fetchText(const std::string& url, const std::string& what, std::stop_token stop,
                                    std::optional<std::uint64_t> maxBytes) const {
  CurlHandle h;
  std::string body;
  Transfer t;
  t.stop = stop;
  t.body = &body;
  t.maxBytes = maxBytes;
  configure(h.curl, url, t, options_);
  check(h.curl, curl_easy_perform(h.curl), t, what, options_.serverName);
  return body;
}

void FileTransfer::download(const FileRequest& file, const fs::path& destination, ProgressTracker& tracker,
                            std::stop_token stop) const {
  // A malformed digest could never match, so it is refused before anything is created or fetched.
  if (file.sha256 && !isSha256Hex(*file.sha256)) {
    throw HubError(HubError::Kind::invalidResponse, "The expected SHA-256 of " + file.path + " is not 64 hex digits");
  }
  if (stop.stop_requested()) throw cancelled(file.path);
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) {
    throw HubError(HubError::Kind::io, "Could not create " + destination.parent_path().string() + ": " +
                                           ec.message());
  }
  // The temporary file sits beside its destination, so the final rename stays within one folder
  // and the real name appears only once the content has been checked.
  const fs::path partial = destination.string() + ".incomplete";

  CurlHandle h;
  std::FILE* out = std::fopen(partial.c_str(), "wb");
  if (!out) throw HubError(HubError::Kind::io, "Could not create " + partial.string());
  Transfer t;
  t.stop = stop;
  t.file = out;
  t.tracker = &tracker;
  t.maxBytes = file.maxBytes;
  configure(h.curl, file.url, t, options_);
  const CURLcode rc = curl_easy_perform(h.curl);
  // Closing flushes the buffered bytes, so a full disk may only show here. It has to come before
  // the hash, which reads the file by path. The result is kept so that check can report a transfer
  // error first.
  const bool closed = std::fclose(out) == 0;

  try {
    check(h.curl, rc, t, file.path, options_.serverName);
    if (!closed) throw HubError(HubError::Kind::io, "Could not write " + file.path + " to the disk");
    // A missing size skips this test.
    if (file.size && t.received != *file.size) {
      throw HubError(HubError::Kind::transferFailed,
                     "The transfer of " + file.path + " ended after " + std::to_string(t.received) + " of " +
                         std::to_string(*file.size) + " bytes");
    }
    verifyDigest(partial, file, stop);
    fs::rename(partial, destination, ec);
    if (ec) throw HubError(HubError::Kind::io, "Could not move " + file.path + " into place: " + ec.message());
  } catch (...) {
    // Using ec keeps a failed removal from throwing over the original error. The bytes already
    // reported are taken back so that progress does not count a file that was dropped.
    fs::remove(partial, ec);
    tracker.takeBack(t.received);
    throw;
  }
}

fs::path FileTransfer::downloadFolder(const std::vector<FileRequest>& files, const fs::path& folder,
                                      ProgressCallback progress, std::stop_token stop) const {
  // All paths are checked before the first folder is made, so one bad entry stops the whole
  // request with nothing written.
  for (const auto& f : files) {
    if (!isSafeRelativePath(f.path)) throw HubError(HubError::Kind::invalidResponse, "Unsafe file path '" + f.path + "'");
  }
  std::uint64_t total = 0;
  // A file of unknown size adds nothing to the total, though its bytes are still reported as they
  // arrive.
  for (const auto& f : files) total += f.size.value_or(0);
  ProgressTracker tracker(total, std::move(progress), options_.progressInterval);
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  StagingFolder staging(folder);
  for (const auto& f : files) download(f, staging.path() / fs::path(f.path), tracker, stop);
  // A stop that arrives after the last transfer ended would otherwise go unseen and the folder
  // would still be installed.
  if (stop.stop_requested()) throw cancelled(folder.filename().string());
  staging.install(folder);
  tracker.finish();
  return folder;
}

}  // namespace mirel::hub
