/*
 * Answers model listings and file downloads from an in-memory table of repositories. One catch-all
 * route hands requests to State::respond on the connection's own thread, which looks up the
 * repository and file and then plays the file's scripted behaviour. The setters change that script
 * under the same mutex, so a test can alter it while requests run. Handlers told to hold or stall
 * sleep on the condition variable until release() or the destructor wakes them. With redirects on,
 * a download takes two requests: the resolve path answers 302, and the /cdn/ path sends the bytes.
 */
#include "support_hub/fake_hub.h"

#include <set>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/hashing.h"

namespace mirel::test {

namespace {

// The bytes come from content or, once generatedSize is set, from generatedByte(), so a huge file
// costs no memory. size() makes the same choice, which keeps listing, Content-Length and body in
// step.
struct FileEntry {
  std::string content;
  std::optional<std::uint64_t> generatedSize;
  bool listingOnly = false;
  FakeHub::Behaviour behaviour = FakeHub::Behaviour::normal;

  std::uint64_t size() const { return generatedSize ? *generatedSize : content.size(); }
};

struct Repo {
  std::string commit;
  std::map<std::string, FileEntry> files;
  // Zero answers normally; any other value is sent, without a body, for listings and files alike.
  int status = 0;
};

// Depends on the absolute offset alone, so chunk borders do not change the file. Offsets 0, 1, 2
// give a, h, o; the i / 4096 term shifts the pattern in each new block, so offset 4096 gives v,
// not u.
char generatedByte(std::uint64_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); }

std::string percentDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs two characters after the "%": "a%20b" becomes "a b", while a "%" too near the end is
    // copied as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

struct FakeHub::State {
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::map<std::string, Repo> repos;
  bool redirect = false;
  std::set<std::string> stalledListings;
  // Nothing sets this back, so after one release() later holds and stalls no longer wait.
  bool released = false;
  bool stopping = false;
  std::string url;

  void respond(const HttpRequest& request, HttpResponder& out);
  // Sends [from, to) of the file's bytes in chunks.
  static bool writeBody(HttpResponder& out, const FileEntry& file, std::uint64_t from, std::uint64_t to) {
    if (!file.generatedSize) return out.write(std::string_view(file.content).substr(from, to - from));
    std::string chunk;
    for (std::uint64_t at = from; at < to;) {
      // Chunks of at most 1048576 bytes: 2500000 bytes go out as 1048576, 1048576 and 402848.
      const std::uint64_t n = std::min<std::uint64_t>(1 << 20, to - at);
      chunk.resize(n);
      for (std::uint64_t i = 0; i < n; ++i) chunk[i] = generatedByte(at + i);
      if (!out.write(chunk)) return false;
      at += n;
    }
    return true;
  }
  void waitReleased() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return released || stopping; });
  }
};

FakeHub::FakeHub() : state_(std::make_shared<State>()), server_(std::make_unique<LoopbackHttpServer>()) {
  state_->url = server_->url();
  // The empty method and the prefix "/" match any request; routes added later are newer and so go
  // before this one.
  server_->route("", "/", [state = state_](const HttpRequest& request, HttpResponder& out) {
    state->respond(request, out);
  });
}

FakeHub::~FakeHub() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the mutex, so a handler between its test and its sleep cannot miss the wake-up.
    state_->stopping = true;
  }
  state_->cv.notify_all();
  server_.reset();  // joins the handlers, which the flag above has woken
}

void FakeHub::State::respond(const HttpRequest& request, HttpResponder& out) {
  const std::string& target = request.path;
  auto writeStatus = [&](int status, const std::string& body = {}, const HttpResponder::Headers& headers = {}) {
    out.send(status, body, headers);
  };
  std::unique_lock lock(mutex);

  // /api/models/<org>/<name>/revision/<rev>
  if (target.starts_with("/api/models/")) {
    // From "/api/models/org/name/revision/main" this leaves "org/name/revision/main", and the
    // repository is "org/name". The revision is not looked at: each one gets the same commit.
    const std::string rest = target.substr(12);
    const auto at = rest.find("/revision/");
    if (at == std::string::npos) return writeStatus(404);
    if (stalledListings.contains(rest.substr(0, at))) {
      // Accepted, and nothing said until released or stopped.
      cv.wait(lock, [&] { return released || stopping; });
      return;
    }
    auto it = repos.find(rest.substr(0, at));
    if (it == repos.end()) return writeStatus(404, R"({"error":"Repository not found"})");
    if (it->second.status) return writeStatus(it->second.status);
    nlohmann::json siblings = nlohmann::json::array();
    for (const auto& [path, file] : it->second.files) {
      nlohmann::json sibling = {{"rfilename", path}, {"size", file.size()}};
      if (!file.listingOnly) {
        // A generated file has no stored bytes to hash, so its id comes from repository, path and
        // size; stored files with equal content share an id.
        const std::string id = file.generatedSize
                                   ? base::toHex(base::sha256(it->first + path + std::to_string(file.size())))
                                   : base::toHex(base::sha256(file.content));
        sibling["blobId"] = id.substr(0, 40);
      }
      siblings.push_back(sibling);
    }
    const nlohmann::json body = {{"id", it->first}, {"sha", it->second.commit}, {"siblings", siblings}};
    return writeStatus(200, body.dump(), {{"Content-Type", "application/json"}});
  }

  // /<org>/<name>/resolve/<commit>/<path> or /cdn/<org>/<name>/<commit>/<path>
  const bool cdn = target.starts_with("/cdn/");
  std::string repoName, path;
  {
    // "/org/name/resolve/abc/dir/a.bin" yields the repository "org/name" and the path "dir/a.bin";
    // the /cdn/ form is cut the same way but has no "resolve/". The commit is skipped without
    // being compared.
    std::string rest = target.substr(cdn ? 5 : 1);
    const auto firstSlash = rest.find('/');
    const auto secondSlash = firstSlash == std::string::npos ? std::string::npos : rest.find('/', firstSlash + 1);
    if (secondSlash == std::string::npos) return writeStatus(404);
    repoName = rest.substr(0, secondSlash);
    rest = rest.substr(secondSlash + 1);
    if (!cdn) {
      if (!rest.starts_with("resolve/")) return writeStatus(404);
      rest = rest.substr(8);
    }
    const auto commitEnd = rest.find('/');
    if (commitEnd == std::string::npos) return writeStatus(404);
    path = percentDecode(rest.substr(commitEnd + 1));
  }
  auto repo = repos.find(repoName);
  if (repo == repos.end()) return writeStatus(404);
  if (repo->second.status) return writeStatus(repo->second.status);
  auto file = repo->second.files.find(path);
  if (file == repo->second.files.end() || file->second.listingOnly) return writeStatus(404);
  // The /cdn/ form is exempt, or the redirect would lead back to itself.
  if (!cdn && redirect) {
    const std::string location = url + "/cdn/" + repoName + "/" + repo->second.commit + "/" + path;
    return writeStatus(302, {}, {{"Location", location}});
  }
  const FileEntry entry = file->second;  // a copy: the script may change meanwhile
  // Released before waiting or sending, so that a slow download does not block the setters or
  // release().
  lock.unlock();

  if (entry.behaviour == FakeHub::Behaviour::hold) waitReleased();
  const std::uint64_t size = entry.size();
  // The full size is announced even when only half will follow, so the client can tell that the
  // body is incomplete: of 11 bytes, 5 arrive.
  out.sendHead(200, size, {{"Content-Type", "application/octet-stream"}});
  switch (entry.behaviour) {
    case FakeHub::Behaviour::stall:
      writeBody(out, entry, 0, size / 2);
      // Being released does not send the second half; the connection just closes.
      waitReleased();
      return;
    case FakeHub::Behaviour::shortBody:
      writeBody(out, entry, 0, size / 2);
      return;
    default:
      writeBody(out, entry, 0, size);
  }
}

std::string FakeHub::url() const { return server_->url(); }

void FakeHub::route(std::string method, std::string pathPrefix, LoopbackHttpServer::Handler handler) {
  server_->route(std::move(method), std::move(pathPrefix), std::move(handler));
}

// Replaces a repository of the same name, its status and file behaviours included. The commit
// comes from the name alone, so other files do not change it.
void FakeHub::addRepo(const std::string& repo, const std::map<std::string, std::string>& files) {
  std::lock_guard lock(state_->mutex);
  Repo r;
  r.commit = base::toHex(base::sha256("commit of " + repo)).substr(0, 40);
  for (const auto& [path, content] : files) r.files[path].content = content;
  state_->repos[repo] = std::move(r);
}

void FakeHub::addGeneratedFile(const std::string& repo, const std::string& path, std::uint64_t size) {
  std::lock_guard lock(state_->mutex);
  auto& r = state_->repos[repo];
  // An empty commit marks a repository that the line above has just created.
  if (r.commit.empty()) r.commit = base::toHex(base::sha256("commit of " + repo)).substr(0, 40);
  r.files[path].generatedSize = size;
}

void FakeHub::addListingOnlyPath(const std::string& repo, const std::string& path) {
  std::lock_guard lock(state_->mutex);
  // at() throws std::out_of_range for an unknown repository, so addRepo() or addGeneratedFile()
  // must come first; the same holds for commitOf() and the status and behaviour setters.
  auto& file = state_->repos.at(repo).files[path];
  file.content = "x";
  file.listingOnly = true;
}

std::string FakeHub::commitOf(const std::string& repo) const {
  std::lock_guard lock(state_->mutex);
  return state_->repos.at(repo).commit;
}

void FakeHub::setRedirectFiles(bool redirect) {
  std::lock_guard lock(state_->mutex);
  state_->redirect = redirect;
}

void FakeHub::setRepoStatus(const std::string& repo, int status) {
  std::lock_guard lock(state_->mutex);
  state_->repos.at(repo).status = status;
}

void FakeHub::setFileBehaviour(const std::string& repo, const std::string& path, Behaviour behaviour) {
  std::lock_guard lock(state_->mutex);
  state_->repos.at(repo).files.at(path).behaviour = behaviour;
}

void FakeHub::stallListing(const std::string& repo) {
  std::lock_guard lock(state_->mutex);
  state_->stalledListings.insert(repo);
}

void FakeHub::release() {
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  state_->cv.notify_all();
}

std::vector<std::string> FakeHub::fileRequests() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) {
    // A redirected download counts once, since its second request goes to /cdn/.
    if (r.find("/resolve/") != std::string::npos) out.push_back(r);
  }
  return out;
}

}  // namespace mirel::test
