#include "support_hub/fake_hub.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/hashing.h"

namespace mirel::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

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
  int status = 0;
};

char generatedByte(std::uint64_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); }

std::string percentDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string statusLine(int status) {
  switch (status) {
    case 200: return "200 OK";
    case 302: return "302 Found";
    case 401: return "401 Unauthorized";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    default: return std::to_string(status) + " Error";
  }
}

}  // namespace

struct FakeHub::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread acceptThread;
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::map<std::string, Repo> repos;
  std::vector<std::string> log;
  std::vector<std::thread> connections;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  bool redirect = false;
  bool released = false;
  bool stopping = false;
  unsigned short port = 0;

  void serve(std::shared_ptr<tcp::socket> socket);
  void respond(tcp::socket& socket, const std::string& target);
  void writeRaw(tcp::socket& socket, const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(bytes), ec);
  }
  void writeStatus(tcp::socket& socket, int status, const std::string& body = {},
                   const std::string& extraHeaders = {}) {
    writeRaw(socket, "HTTP/1.1 " + statusLine(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body);
  }
  // Sends [from, to) of the file's bytes in chunks.
  bool writeBody(tcp::socket& socket, const FileEntry& file, std::uint64_t from, std::uint64_t to) {
    if (!file.generatedSize) {
      boost::system::error_code ec;
      asio::write(socket, asio::buffer(file.content.data() + from, to - from), ec);
      return !ec;
    }
    std::string chunk;
    for (std::uint64_t at = from; at < to;) {
      const std::uint64_t n = std::min<std::uint64_t>(1 << 20, to - at);
      chunk.resize(n);
      for (std::uint64_t i = 0; i < n; ++i) chunk[i] = generatedByte(at + i);
      boost::system::error_code ec;
      asio::write(socket, asio::buffer(chunk), ec);
      if (ec) return false;
      at += n;
    }
    return true;
  }
  void waitReleased() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return released || stopping; });
  }
};

FakeHub::FakeHub() : state_(std::make_shared<State>()) {
  auto& s = *state_;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(asio::socket_base::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  s.acceptThread = std::thread([state = state_] {
    while (true) {
      auto socket = std::make_shared<tcp::socket>(state->io);
      boost::system::error_code ec;
      state->acceptor.accept(*socket, ec);
      std::lock_guard lock(state->mutex);
      if (state->stopping) return;
      if (ec) continue;
      state->sockets.push_back(socket);
      state->connections.emplace_back([state, socket] { state->serve(socket); });
    }
  });
}

FakeHub::~FakeHub() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
  }
  s.cv.notify_all();
  boost::system::error_code ec;
  // Wakes the blocking accept.
  {
    tcp::socket poke(s.io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port), ec);
  }
  s.acceptThread.join();
  s.acceptor.close(ec);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mutex);
    for (auto& socket : s.sockets) socket->shutdown(tcp::socket::shutdown_both, ec);
    threads.swap(s.connections);
  }
  for (auto& t : threads) t.join();
}

void FakeHub::State::serve(std::shared_ptr<tcp::socket> socket) {
  boost::beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  boost::system::error_code ec;
  http::read(*socket, buffer, request, ec);
  if (ec) return;
  const std::string target(request.target());
  {
    std::lock_guard lock(mutex);
    log.push_back(target);
  }
  cv.notify_all();
  respond(*socket, target);
  socket->shutdown(tcp::socket::shutdown_both, ec);
  socket->close(ec);
}

void FakeHub::State::respond(tcp::socket& socket, const std::string& rawTarget) {
  const std::string target = rawTarget.substr(0, rawTarget.find('?'));
  std::unique_lock lock(mutex);

  // /api/models/<org>/<name>/revision/<rev>
  if (target.starts_with("/api/models/")) {
    const std::string rest = target.substr(12);
    const auto at = rest.find("/revision/");
    if (at == std::string::npos) return writeStatus(socket, 404);
    auto it = repos.find(rest.substr(0, at));
    if (it == repos.end()) return writeStatus(socket, 404, R"({"error":"Repository not found"})");
    if (it->second.status) return writeStatus(socket, it->second.status);
    nlohmann::json siblings = nlohmann::json::array();
    for (const auto& [path, file] : it->second.files) {
      nlohmann::json sibling = {{"rfilename", path}, {"size", file.size()}};
      if (!file.listingOnly) {
        const std::string id = file.generatedSize
                                   ? base::toHex(base::sha256(it->first + path + std::to_string(file.size())))
                                   : base::toHex(base::sha256(file.content));
        sibling["blobId"] = id.substr(0, 40);
      }
      siblings.push_back(sibling);
    }
    const nlohmann::json body = {{"id", it->first}, {"sha", it->second.commit}, {"siblings", siblings}};
    return writeStatus(socket, 200, body.dump(), "Content-Type: application/json\r\n");
  }

  // /<org>/<name>/resolve/<commit>/<path> or /cdn/<org>/<name>/<commit>/<path>
  const bool cdn = target.starts_with("/cdn/");
  std::string repoName, path;
  {
    std::string rest = target.substr(cdn ? 5 : 1);
    const auto firstSlash = rest.find('/');
    const auto secondSlash = firstSlash == std::string::npos ? std::string::npos : rest.find('/', firstSlash + 1);
    if (secondSlash == std::string::npos) return writeStatus(socket, 404);
    repoName = rest.substr(0, secondSlash);
    rest = rest.substr(secondSlash + 1);
    if (!cdn) {
      if (!rest.starts_with("resolve/")) return writeStatus(socket, 404);
      rest = rest.substr(8);
    }
    const auto commitEnd = rest.find('/');
    if (commitEnd == std::string::npos) return writeStatus(socket, 404);
    path = percentDecode(rest.substr(commitEnd + 1));
  }
  auto repo = repos.find(repoName);
  if (repo == repos.end()) return writeStatus(socket, 404);
  if (repo->second.status) return writeStatus(socket, repo->second.status);
  auto file = repo->second.files.find(path);
  if (file == repo->second.files.end() || file->second.listingOnly) return writeStatus(socket, 404);
  if (!cdn && redirect) {
    const std::string location = "http://127.0.0.1:" + std::to_string(port) + "/cdn/" + repoName + "/" +
                                 repo->second.commit + "/" + path;
    return writeStatus(socket, 302, {}, "Location: " + location + "\r\n");
  }
  const FileEntry entry = file->second;  // a copy: the script may change meanwhile
  lock.unlock();

  if (entry.behaviour == FakeHub::Behaviour::hold) waitReleased();
  const std::uint64_t size = entry.size();
  writeRaw(socket, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                       "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n");
  switch (entry.behaviour) {
    case FakeHub::Behaviour::stall:
      writeBody(socket, entry, 0, size / 2);
      waitReleased();
      return;
    case FakeHub::Behaviour::shortBody:
      writeBody(socket, entry, 0, size / 2);
      return;
    default:
      writeBody(socket, entry, 0, size);
  }
}

std::string FakeHub::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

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
  if (r.commit.empty()) r.commit = base::toHex(base::sha256("commit of " + repo)).substr(0, 40);
  r.files[path].generatedSize = size;
}

void FakeHub::addListingOnlyPath(const std::string& repo, const std::string& path) {
  std::lock_guard lock(state_->mutex);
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

void FakeHub::release() {
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  state_->cv.notify_all();
}

std::vector<std::string> FakeHub::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::vector<std::string> FakeHub::fileRequests() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) {
    if (r.find("/resolve/") != std::string::npos) out.push_back(r);
  }
  return out;
}

void FakeHub::clearRequests() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
}

void FakeHub::waitForRequest(const std::string& part) const {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] {
    if (state_->stopping) return true;
    return std::any_of(state_->log.begin(), state_->log.end(),
                       [&](const std::string& r) { return r.find(part) != std::string::npos; });
  });
}

std::string FakeHub::closedPortUrl() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace mirel::test
