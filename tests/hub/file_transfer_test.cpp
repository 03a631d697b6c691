/*
 * Downloads from a small in-process file host and checks both the outcome and what is left on
 * disk. The fixture serves its map of names to bytes below "/files/"; request() builds a matching
 * FileRequest, failure() turns a thrown HubError into a value, and leftovers() lists what a
 * download left beside its target. Tests for digests, stops, paths, byte limits and redirects
 * mostly pair an expected error kind with an empty or unchanged folder. The server's request log
 * shows whether a refusal came before anything was sent.
 */
#include "hub/file_transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/hashing.h"
#include "support/temp_env.h"
#include "support_http/loopback_http_server.h"

namespace mirel::hub {
namespace {

namespace fs = std::filesystem;
using test::HttpRequest;
using test::HttpResponder;
using test::LoopbackHttpServer;
using test::readFile;
using test::TempDir;

// A plain file host: /files/<name> answers the bytes a test put there.
class FileTransferTest : public testing::Test {
 protected:
  void SetUp() override {
    server_.route("GET", "/files/", [this](const HttpRequest& r, HttpResponder& out) {
      // "/files/" is seven characters, so "/files/sub/embedding.onnx" looks up
      // "sub/embedding.onnx". The route matches only paths with that prefix, so the cut stays
      // within the string.
      const auto it = files_.find(r.path.substr(7));
      if (it == files_.end()) return out.send(404);
      out.send(200, it->second, {{"Content-Type", "application/octet-stream"}});
    });
  }
  // Takes the size from the stored bytes, so it always agrees with what the host sends. at()
  // throws for a name the map does not hold, which is why tests for absent files build their
  // request by hand. The last field, the byte limit, stays unset.
  FileRequest request(const std::string& name, std::optional<std::string> sha256 = std::nullopt) {
    return {server_.url() + "/files/" + name, name, files_.at(name).size(), std::move(sha256), std::nullopt};
  }
  // Two levels below the temporary folder, neither of which exists at first. A download has to
  // create them, and anything it puts beside the target still falls under "models", where
  // leftovers() looks.
  fs::path target() const { return dir_.path() / "models" / "Diarization"; }
  // Everything under the target's parent: no staging folder, no partial file.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    // If "models" was never created, the iterator reports it through ec and the list stays empty,
    // so "nothing there" and "no such folder" count as the same result.
    for (auto it = fs::recursive_directory_iterator(dir_.path() / "models", ec);
         !ec && it != fs::recursive_directory_iterator(); ++it) {
      out.push_back(fs::relative(it->path(), dir_.path() / "models").string());
    }
    return out;
  }
  // Lets a test look at kind and message after the throw. If nothing is thrown, the failure is
  // recorded but the test goes on with a placeholder of kind io, which no test here expects, so
  // the comparison that follows fails too.
  HubError failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const HubError& e) {
      return e;
    }
    ADD_FAILURE() << "no HubError";
    return HubError(HubError::Kind::io, "none");
  }

  // 70000 bytes is more than one 64 KiB block, and the byte limit test counts on this exact size.
  std::map<std::string, std::string> files_ = {{"segmentation.onnx", std::string(70000, 's')},
                                               {"sub/embedding.onnx", "embedding bytes"}};
  // Declared after files_, so it is destroyed first, while the map its handler reads still exists.
  LoopbackHttpServer server_;
  TempDir dir_;
};

TEST_F(FileTransferTest, FilesWithTheirPinnedDigestLandTogether) {
  FileTransfer transfer;
  std::vector<TransferProgress> reports;
  const auto folder = transfer.downloadFolder(
      {request("segmentation.onnx", base::sha256Hex(files_["segmentation.onnx"])),
       request("sub/embedding.onnx")},  // no digest: the size alone
      target(), [&](const TransferProgress& p) { reports.push_back(p); });
  EXPECT_EQ(folder, target());
  EXPECT_EQ(readFile(target() / "segmentation.onnx"), files_["segmentation.onnx"]);
  EXPECT_EQ(readFile(target() / "sub" / "embedding.onnx"), "embedding bytes");
  EXPECT_EQ(leftovers(), (std::vector<std::string>{"Diarization", "Diarization/segmentation.onnx",
                                                   "Diarization/sub", "Diarization/sub/embedding.onnx"}));
  ASSERT_FALSE(reports.empty());
  // The total covers both files, 70000 + 15 = 70015 bytes, so the last report must count the file
  // without a digest as well.
  EXPECT_EQ(reports.back().fraction(), 1.0);
}

TEST_F(FileTransferTest, AWrongDigestFailsClearlyAndLeavesNothing) {
  const std::string wrong = base::sha256Hex("something else");
  FileTransfer transfer;
  // The second round runs with a folder already in place. A failed download must leave that folder
  // as it was, not merge into it or remove it.
  for (const bool earlierFolder : {false, true}) {
    SCOPED_TRACE(earlierFolder ? "over an earlier folder" : "into nothing");
    if (earlierFolder) test::writeFile(target() / "old.onnx", "the model that worked");
    const HubError e = failure([&] {
      // The good file comes first and the bad one second, so a file that has already passed its
      // check must also be kept out of the target.
      transfer.downloadFolder({request("sub/embedding.onnx"), request("segmentation.onnx", wrong)}, target());
    });
    EXPECT_EQ(e.kind(), HubError::Kind::integrity);
    const std::string what = e.what();
    EXPECT_NE(what.find("segmentation.onnx"), std::string::npos) << what;
    EXPECT_NE(what.find("integrity check"), std::string::npos) << what;
    EXPECT_NE(what.find("expected " + wrong), std::string::npos) << what;
    // The message carries the digest of the bytes received next to the expected one, so a reader
    // can tell a changed file from a wrong pin.
    EXPECT_NE(what.find(base::sha256Hex(files_["segmentation.onnx"])), std::string::npos) << what;
    if (earlierFolder) {
      EXPECT_EQ(leftovers(), (std::vector<std::string>{"Diarization", "Diarization/old.onnx"}));
    } else {
      EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
    }
  }

  // One file on its own: neither it nor its partial file remains.
  ProgressTracker tracker(0, {});
  const auto destination = dir_.path() / "single" / "segmentation.onnx";
  EXPECT_EQ(failure([&] { transfer.download(request("segmentation.onnx", wrong), destination, tracker); }).kind(),
            HubError::Kind::integrity);
  // is_empty throws for a missing path, so this also requires that the download created the parent
  // folder and left it in place.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "single"));
  EXPECT_EQ(tracker.snapshot().completedBytes, 0u) << "the refused bytes are taken back";
}

TEST_F(FileTransferTest, DigestsAreReadInEitherCaseButMustBeWhole) {
  FileTransfer transfer;
  std::string upper = base::sha256Hex(files_["sub/embedding.onnx"]);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  transfer.downloadFolder({request("sub/embedding.onnx", upper)}, target());
  EXPECT_TRUE(fs::exists(target() / "sub" / "embedding.onnx"));

  // Clears the result of the first download, so that the check for leftovers speaks only of the
  // refused one.
  fs::remove_all(target());
  EXPECT_EQ(failure([&] { transfer.downloadFolder({request("sub/embedding.onnx", "abc123")}, target()); }).kind(),
            HubError::Kind::invalidResponse);
  EXPECT_TRUE(leftovers().empty());
  // The one request belongs to the upper-case download above. "abc123" is too short for a SHA-256
  // digest, which has 64 hex digits, and is turned down from the request alone.
  EXPECT_TRUE(server_.requests().size() == 1u) << "refused before any request";
}

// The stop comes with the last byte, when the file is complete and its
// digest is being checked: the transfer ends as cancelled and places nothing.
TEST_F(FileTransferTest, AStopAfterTheLastByteEndsTheCheckAndPlacesNothing) {
  TransferOptions options;
  // With a longer interval the report that reaches 70000 bytes could be held back until the
  // transfer finishes, and the stop would come too late to test the check.
  options.progressInterval = std::chrono::milliseconds(0);  // a report for every chunk
  FileTransfer transfer(options);
  std::stop_source stop;
  const auto& bytes = files_["segmentation.onnx"];
  const HubError e = failure([&] {
    transfer.downloadFolder({request("segmentation.onnx", base::sha256Hex(bytes))}, target(),
                            [&](const TransferProgress& p) {
                              // Runs inside the transfer's own progress callback. The file is the
                              // only one in the download, so completedBytes equals its size just
                              // once all of it has arrived.
                              if (p.completedBytes == bytes.size()) stop.request_stop();
                            },
                            stop.get_token());
  });
  EXPECT_EQ(e.kind(), HubError::Kind::cancelled);
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

TEST_F(FileTransferTest, FailuresNameTheServerAndRefuseUnsafePaths) {
  TransferOptions options;
  options.serverName = "file host";
  FileTransfer transfer(options);
  // Built by hand, since request() throws for a name that is not in the map. No size is given
  // either, so the status of the answer is all that can fail.
  FileRequest missing{server_.url() + "/files/absent.onnx", "absent.onnx", std::nullopt, std::nullopt, std::nullopt};
  const HubError notFound = failure([&] { transfer.downloadFolder({missing}, target()); });
  EXPECT_EQ(notFound.kind(), HubError::Kind::notFound);
  EXPECT_STREQ(notFound.what(), "absent.onnx was not found on the file host");

  FileRequest closed{LoopbackHttpServer::closedPortUrl() + "/x", "x", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(failure([&] { transfer.downloadFolder({closed}, target()); }).kind(), HubError::Kind::notConnected);

  // The request for absent.onnx is in the log by now; without this the check for an empty log
  // below would fail for the wrong reason.
  server_.clearRequests();
  for (const char* path : {"../escape.onnx", "/abs.onnx", "a//b", "a\\b", ""}) {
    FileRequest unsafe{server_.url() + "/files/segmentation.onnx", path, std::nullopt, std::nullopt, std::nullopt};
    // The first file is in order and the second is not. An empty log afterwards shows that all
    // paths are checked before the first file is asked for, not one by one as the download goes
    // on.
    EXPECT_EQ(failure([&] { transfer.downloadFolder({request("sub/embedding.onnx"), unsafe}, target()); }).kind(),
              HubError::Kind::invalidResponse)
        << path;
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
  // leftovers() looks only below "models", so the folder above it is checked separately.
  EXPECT_FALSE(fs::exists(dir_.path() / "escape.onnx"));
}

TEST_F(FileTransferTest, ABodyPastItsByteLimitIsCutOffAndLeavesNothing) {
  // Atomic because the handler adds to it while the test's own thread is waiting in the client and
  // later reads it.
  std::atomic<std::uint64_t> written{0};
  // Announced lengths over the limit fail before a byte; an unannounced body
  // is cut off as soon as it passes the limit.
  server_.route("GET", "/endless", [&](const HttpRequest&, HttpResponder& out) {
    out.sendHead(200, std::nullopt);
    const std::string block(64 * 1024, 'e');
    // Would send 8192 blocks of 64 KiB, 512 MiB in all, but stops as soon as a write fails because
    // the client has gone. Only blocks that were written are counted.
    for (int i = 0; i < 8 * 1024 && out.write(block); ++i) written += block.size();
  });
  FileTransfer transfer;
  // The first limit is one byte below the announced 70000, so the header alone decides. The second
  // body announces nothing, so the client has to count and stop after 100000 bytes.
  std::vector<std::pair<std::string, std::uint64_t>> cases = {{server_.url() + "/files/segmentation.onnx", 69999},
                                                              {server_.url() + "/endless", 100000}};
  for (const auto& [url, limit] : cases) {
    SCOPED_TRACE(url);
    FileRequest file{url, "model.onnx", std::nullopt, std::nullopt, limit};
    ProgressTracker tracker(0, {});
    const HubError e = failure([&] { transfer.download(file, target() / "model.onnx", tracker); });
    EXPECT_EQ(e.kind(), HubError::Kind::tooLarge) << e.what();
    // The target's folder is created before the transfer and stays; neither the file nor a partial
    // one may remain in it.
    EXPECT_TRUE(leftovers() == std::vector<std::string>{"Diarization"}) << ::testing::PrintToString(leftovers());
    EXPECT_EQ(tracker.snapshot().completedBytes, 0u);
    // The same limit holds for text kept in memory, where an endless body would otherwise grow
    // without bound.
    const HubError text = failure([&] { transfer.fetchText(url, "the listing", {}, limit); });
    EXPECT_EQ(text.kind(), HubError::Kind::tooLarge) << text.what();
  }
  // The sum covers both transfers from "/endless", the download and the text. 32 MiB leaves room
  // for data buffered in sockets on the way while staying far under the full 512 MiB.
  EXPECT_LT(written.load(), 32u << 20) << "the client stopped reading long before the host stopped sending";
  // At the limit exactly: fine.
  FileRequest exact{server_.url() + "/files/segmentation.onnx", "model.onnx", std::nullopt, std::nullopt, 70000};
  ProgressTracker tracker(0, {});
  // The limit is inclusive: 70000 bytes pass under a limit of 70000, where 69999 failed above.
  transfer.download(exact, target() / "model.onnx", tracker);
  EXPECT_EQ(readFile(target() / "model.onnx"), files_["segmentation.onnx"]);
}

TEST_F(FileTransferTest, RedirectsFollowOnlyTheAllowedSchemes) {
  server_.route("GET", "/moved", [this](const HttpRequest&, HttpResponder& out) {
    out.send(302, "", {{"Location", server_.url() + "/files/sub/embedding.onnx"}});
  });
  EXPECT_EQ(FileTransfer().fetchText(server_.url() + "/moved", "the file"), "embedding bytes");
  TransferOptions httpsOnly;
  // The setting governs where a redirect may lead, not the first request: "/moved" is itself plain
  // http and is still asked for, but its http target is refused.
  httpsOnly.redirectProtocols = "https";
  const HubError e = failure([&] { FileTransfer(httpsOnly).fetchText(server_.url() + "/moved", "the file"); });
  EXPECT_EQ(e.kind(), HubError::Kind::transferFailed) << e.what();
  // The second "/moved" has no file request after it, which shows that the refused target was
  // never contacted.
  EXPECT_EQ(server_.requests(), std::vector<std::string>({"/moved", "/files/sub/embedding.onnx", "/moved"}));
}

}  // namespace
}  // namespace mirel::hub
