#pragma once
// An in-process model hub on 127.0.0.1 for tests and benchmarks: scripted
// repositories served through the hub's listing and resolve routes, with
// redirects, error statuses, stalls, short bodies and held responses on
// demand, and a log of every request. It runs on the loopback HTTP server,
// so a test can serve routes of its own beside the hub's (route()).
//
//   FakeHub hub;                                   // listening on an ephemeral port
//   hub.addRepo("org/model", {{"config.json", "{}"}, {"weights.npz", bytes}});
//   ScopedEnv endpoint{"HF_ENDPOINT", hub.url()};
//   ... download ...
//   EXPECT_EQ(hub.fileRequests().size(), 2u);
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support_http/loopback_http_server.h"

namespace mirel::test {

class FakeHub {
 public:
  enum class Behaviour {
    normal,
    stall,      // sends half of the body, then nothing until released or stopped
    shortBody,  // announces the full length, sends half and closes
    hold,       // answers nothing until released, then normally
  };

  FakeHub();
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  std::string url() const;
  // A route of the test's own, tried before the hub's (see LoopbackHttpServer).
  void route(std::string method, std::string pathPrefix, LoopbackHttpServer::Handler handler);

  // A repository at a fixed commit (derived from its name), served for any
  // revision name. Replaces an earlier one of the same name.
  void addRepo(const std::string& repo, const std::map<std::string, std::string>& files);
  // A large file of `size` deterministic bytes, streamed rather than stored.
  void addGeneratedFile(const std::string& repo, const std::string& path, std::uint64_t size);
  // A path that only the listing names (to script unsafe listings).
  void addListingOnlyPath(const std::string& repo, const std::string& path);
  std::string commitOf(const std::string& repo) const;

  // Every file request is first answered 302 to a /cdn/ route.
  void setRedirectFiles(bool redirect);
  // The listing and the files of `repo` answer with this status.
  void setRepoStatus(const std::string& repo, int status);
  void setFileBehaviour(const std::string& repo, const std::string& path, Behaviour behaviour);
  // The listing of `repo` (known or not) is accepted and never answered
  // until release() or the hub stops: a hub that does not answer at all.
  void stallListing(const std::string& repo);
  // Lets held and stalled responses go on (a stall then closes).
  void release();

  // The server's request log (see LoopbackHttpServer), and its /resolve/ part.
  std::vector<std::string> requests() const { return server_->requests(); }
  std::vector<std::string> fileRequests() const;
  void clearRequests() { server_->clearRequests(); }
  void waitForRequest(const std::string& part) const { server_->waitForRequest(part); }
  static std::string closedPortUrl() { return LoopbackHttpServer::closedPortUrl(); }

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace mirel::test
