/*
 * Runs the test servers themselves over real loopback sockets, so that the other hub tests can
 * rely on how they route and log. The first test registers overlapping routes on a bare server and
 * asks for paths through a raw socket and through FileTransfer, then compares the bodies with the
 * route expected to win. The second adds its own routes to a FakeHub and drives HubClient through
 * listing, download, redirect and failure. The order of registration decides which route answers,
 * and the request log grows over a whole test, so the final checks depend on every earlier call.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <filesystem>

#include "hub/file_transfer.h"
#include "hub/hub_client.h"
#include "support/temp_env.h"
#include "support_hub/fake_hub.h"
#include "support_http/loopback_http_server.h"

namespace mirel::hub {
namespace {

namespace fs = std::filesystem;
using test::FakeHub;
using test::HttpRequest;
using test::HttpResponder;
using test::LoopbackHttpServer;

// One raw HTTP/1.1 exchange, for methods and bodies the hub client never sends.
std::string exchange(unsigned short port, const std::string& request) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  // The calls without an error code throw, so a server that does not listen ends the test here
  // instead of giving an empty answer.
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  char buffer[4096];
  // Reads until any error, the end of the stream included. The request does not ask for the
  // connection to be closed, so this returns only because the server closes it after answering; on
  // a connection kept open it would block.
  while (true) {
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    answer.append(buffer, n);
    if (ec) break;
  }
  return answer;
}

// Overlap is the point of these routes: "/v1/" ends in a slash and answers for everything below
// it, while "/v1/models" is registered later and must win for its own path. "/v1/other" has no
// route of its own and falls to "/v1/".
TEST(LoopbackHttpServer, ServesTheTestsOwnRoutesNewestFirst) {
  LoopbackHttpServer server;
  HttpRequest seen;
  // The request is copied out before the answer is sent, so once exchange() has returned the full
  // answer, the copy is there to be checked.
  server.route("POST", "/v1/chat/completions", [&](const HttpRequest& r, HttpResponder& out) {
    seen = r;
    out.send(200, R"({"choices":[]})", {{"Content-Type", "application/json"}});
  });
  server.route("GET", "/v1/", [](const HttpRequest&, HttpResponder& out) { out.send(200, "any v1"); });
  server.route("GET", "/v1/models", [](const HttpRequest&, HttpResponder& out) {
    // No length is announced here, so the client can only take the close of the connection as the
    // end of the body. Both writes must arrive joined as one text.
    out.sendHead(200, std::nullopt, {{"Content-Type", "text/event-stream"}});
    out.write("data: one\n\n");
    out.write("data: two\n\n");
  });

  const std::string body = R"({"model":"m","messages":[]})";
  const std::string answer =
      exchange(server.port(), "POST /v1/chat/completions?x=1 HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer k\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with(R"({"choices":[]})")) << answer;
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/v1/chat/completions");
  EXPECT_EQ(seen.query, "x=1");
  // Sent as "Authorization" but looked up in lower case: the server stores header names lowered. A
  // missing name would give an empty string here and fail the comparison.
  EXPECT_EQ(seen.headers["authorization"], "Bearer k");
  EXPECT_EQ(seen.body, body);

  const FileTransfer client;
  EXPECT_EQ(client.fetchText(server.url() + "/v1/models", "models"), "data: one\n\ndata: two\n\n")
      << "a body without a length ends with the connection";
  EXPECT_EQ(client.fetchText(server.url() + "/v1/other", "other"), "any v1");
  EXPECT_TRUE(exchange(server.port(), "GET /v1/chat/completions HTTP/1.1\r\nHost: a\r\n\r\n")
                  .starts_with("HTTP/1.1 200")) << "POST only: the GET falls to the /v1/ route";
  EXPECT_TRUE(exchange(server.port(), "GET /elsewhere HTTP/1.1\r\nHost: a\r\n\r\n").starts_with("HTTP/1.1 404"));
  // The log keeps the query that the request's path leaves out, and it lists the unrouted
  // "/elsewhere" too, in the order the calls were made.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/v1/chat/completions?x=1", "/v1/models", "/v1/other",
                                                         "/v1/chat/completions", "/elsewhere"}));
}

// The fake hub is that server with the hub's routes: a test's own routes
// stand beside them, and every route the hub tests use still answers.
TEST(FakeHubRoutes, ATestsOwnRouteBesideEveryHubRoute) {
  FakeHub hub;
  test::TempDir cache, folder;
  hub.addRepo("org/model", {{"config.json", R"({"v":1})"}, {"weights.bin", std::string(3000, 'w')}});
  hub.addRepo("org/gated", {{"config.json", "{}"}});
  hub.setRepoStatus("org/gated", 401);
  hub.route("GET", "/files/", [](const HttpRequest& r, HttpResponder& out) { out.send(200, "own " + r.path); });
  // In front of one hub file: the newest route wins.
  hub.route("GET", "/org/model/resolve/" + hub.commitOf("org/model") + "/config.json",
            [](const HttpRequest&, HttpResponder& out) { out.send(200, R"({"v":2})"); });

  const FileTransfer transfer;
  EXPECT_EQ(transfer.fetchText(hub.url() + "/files/a.bin", "a.bin"), "own /files/a.bin");

  HubOptions options;
  options.endpoint = hub.url();
  options.cacheDirectory = cache.path();
  const HubClient client(options);
  const RepoInfo info = client.repoInfo("org/model", "main");  // listing route
  EXPECT_EQ(info.commit, hub.commitOf("org/model"));
  EXPECT_EQ(info.files.size(), 2u);
  // An empty pattern list selects every file, so both config.json and weights.bin are written to
  // the folder.
  client.downloadToFolder("org/model", "main", {}, folder.path());  // resolve route
  EXPECT_EQ(test::readFile(folder.path() / "config.json"), R"({"v":2})");
  EXPECT_EQ(test::readFile(folder.path() / "weights.bin"), std::string(3000, 'w'));

  hub.setRedirectFiles(true);  // resolve answers 302 to the cdn route
  // The folder download above does not serve this call: the check for a "/cdn/" request below
  // passes only if weights.bin is fetched again, this time through the redirect that was just
  // switched on.
  const fs::path snapshot = client.snapshotDownload("org/model", "main", {"weights.bin"});
  EXPECT_EQ(test::readFile(snapshot / "weights.bin"), std::string(3000, 'w'));
  bool sawCdn = false;
  for (const auto& r : hub.requests()) sawCdn = sawCdn || r.starts_with("/cdn/org/model/");
  EXPECT_TRUE(sawCdn);

  try {
    // The line after the call is reached only when nothing was thrown. An exception of another
    // type is not caught and fails the test as well.
    client.repoInfo("org/gated", "main");  // scripted status
    ADD_FAILURE() << "no error";
  } catch (const HubError& e) {
    EXPECT_EQ(e.kind(), HubError::Kind::authorizationRequired);
  }
  try {
    client.repoInfo("org/absent", "main");
    ADD_FAILURE() << "no error";
  } catch (const HubError& e) {
    EXPECT_EQ(e.kind(), HubError::Kind::notFound);
  }
  // The client fetched files three times: config.json and weights.bin for the folder, then
  // weights.bin for the snapshot. The two refused repositories failed at their listing and add
  // nothing.
  EXPECT_EQ(hub.fileRequests().size(), 3u);
}

}  // namespace
}  // namespace mirel::hub
