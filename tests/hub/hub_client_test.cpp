/*
 * Drives HubClient against a FakeHub and checks which requests it makes, what it writes and which
 * error kind it throws. The fixture gives each test a hub with one three-file repository and an
 * empty cache folder, and client() points a new HubClient at both. Failure tests script a status
 * or a file behaviour on the hub first, then pair the error kind with a look at the disk. Cache
 * tests clear the request log between two calls, so that what remains in it belongs to the second.
 */
#include "hub/hub_client.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_env.h"
#include "support_hub/fake_hub.h"

namespace mirel::hub {
namespace {

namespace fs = std::filesystem;
using test::FakeHub;
using test::readFile;
using test::ScopedEnv;
using test::TempDir;

constexpr const char* kRepo = "org/model";

class HubClientTest : public testing::Test {
 protected:
  void SetUp() override {
    hub_.addRepo(kRepo, {{"config.json", R"({"n_vocab": 51865})"},
                         {"sub/a.json", "{}"},
                         {"weights.bin", std::string(5000, 'w')}});
  }
  // Overwrites the endpoint and the cache folder whatever the caller passed, so tests of those two
  // settings build HubClient themselves. Each call makes a new client, so anything a later call
  // knows must come from the cache on disk.
  HubClient client(HubOptions options = {}) {
    options.endpoint = hub_.url();
    options.cacheDirectory = cache_.path();
    return HubClient(options);
  }
  // The cache folder of a repository is its id with the slash turned into two dashes and
  // "models--" in front: "org/model" becomes "models--org--model".
  fs::path repoFolder() const { return cache_.path() / "models--org--model"; }
  static std::size_t filesUnder(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    // A folder that does not exist sets ec and counts as zero files, so the tests need not care
    // whether a failed download created its folder. Empty folders do not count either.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_directory()) ++n;
    }
    return n;
  }
  // Only HubError is caught; another exception fails the test on its own. When nothing is thrown
  // it returns io, a kind no test here expects, so the caller's comparison fails as well.
  HubError::Kind failureKind(const std::function<void()>& f) {
    try {
      f();
    } catch (const HubError& e) {
      return e.kind();
    }
    ADD_FAILURE() << "no HubError";
    return HubError::Kind::io;
  }

  FakeHub hub_;
  TempDir cache_;
};

TEST_F(HubClientTest, SnapshotFollowsTheSharedCacheLayout) {
  auto snapshot = client().snapshotDownload(kRepo, "main", {});
  const std::string commit = hub_.commitOf(kRepo);

  EXPECT_EQ(snapshot, repoFolder() / "snapshots" / commit);
  // The branch file holds just the commit id. It is what leads from the name "main" to the
  // snapshot folder, which is named after the commit.
  EXPECT_EQ(readFile(repoFolder() / "refs" / "main"), commit);
  for (const char* path : {"config.json", "sub/a.json", "weights.bin"}) {
    const fs::path entry = snapshot / path;
    // The assertion stops the test before canonical(), which would throw for a missing entry.
    ASSERT_TRUE(fs::is_symlink(entry)) << path;
    const fs::path blob = fs::canonical(entry);
    // Both sides are resolved, because the temporary folder may itself be reached through a link
    // and the plain paths would then differ.
    EXPECT_EQ(blob.parent_path(), fs::canonical(repoFolder() / "blobs")) << path;
  }
  EXPECT_EQ(readFile(snapshot / "weights.bin"), std::string(5000, 'w'));
  EXPECT_EQ(readFile(snapshot / "sub" / "a.json"), "{}");
  EXPECT_EQ(client().localSnapshot(kRepo, "main"), snapshot);
  // A commit id finds the same snapshot as the branch name, so callers can pin a revision and
  // still use the cache.
  EXPECT_EQ(client().localSnapshot(kRepo, commit), snapshot);
}

TEST_F(HubClientTest, RepeatMakesNoFileRequest) {
  client().snapshotDownload(kRepo, "main", {});
  EXPECT_EQ(hub_.fileRequests().size(), 3u);
  hub_.clearRequests();
  client().snapshotDownload(kRepo, "main", {});
  // Counts file requests only. The repeat may still ask which commit "main" stands for.
  EXPECT_TRUE(hub_.fileRequests().empty());
}

TEST_F(HubClientTest, PatternsSelectAcrossFolders) {
  std::vector<double> fractions;
  auto snapshot = client().snapshotDownload(kRepo, "main", {"*.json"},
                                            [&](const TransferProgress& p) { fractions.push_back(p.fraction()); });
  EXPECT_TRUE(fs::exists(snapshot / "sub" / "a.json"));
  EXPECT_TRUE(fs::exists(snapshot / "config.json"));
  EXPECT_FALSE(fs::exists(snapshot / "weights.bin"));
  EXPECT_EQ(hub_.fileRequests().size(), 2u);
  ASSERT_FALSE(fractions.empty());
  // The fraction is measured against the selected files: it reaches 1.0 although weights.bin, by
  // far the largest file, was left out.
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  // Progress never runs backwards when the transfer moves on from one file to the next.
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
}

TEST_F(HubClientTest, FailuresAreNamed) {
  hub_.addRepo("org/gated", {{"config.json", "{}"}});
  hub_.setRepoStatus("org/gated", 401);
  hub_.addRepo("org/forbidden", {{"config.json", "{}"}});
  hub_.setRepoStatus("org/forbidden", 403);
  hub_.addRepo("org/broken", {{"config.json", "{}"}});
  hub_.setRepoStatus("org/broken", 500);

  EXPECT_EQ(failureKind([&] { client().snapshotDownload("org/gated", "main", {}); }),
            HubError::Kind::authorizationRequired);
  EXPECT_EQ(failureKind([&] { client().snapshotDownload("org/forbidden", "main", {}); }),
            HubError::Kind::authorizationRequired);
  EXPECT_EQ(failureKind([&] { client().snapshotDownload("org/missing", "main", {}); }), HubError::Kind::notFound);
  // A status without a meaning of its own, such as 500, falls to httpStatus; 401 and 403 share one
  // kind, since both mean that access was not granted.
  EXPECT_EQ(failureKind([&] { client().snapshotDownload("org/broken", "main", {}); }), HubError::Kind::httpStatus);

  HubOptions closed;
  // Set up without client(), which would replace this address with that of the running hub.
  closed.endpoint = FakeHub::closedPortUrl();
  closed.cacheDirectory = cache_.path();
  EXPECT_EQ(failureKind([&] { HubClient(closed).snapshotDownload(kRepo, "main", {}); }),
            HubError::Kind::notConnected);
  // Of the failed calls only the last one named this repository, so no snapshot folder may exist
  // for it: a failure to connect must not leave an empty snapshot behind.
  EXPECT_FALSE(fs::exists(repoFolder() / "snapshots"));
}

TEST_F(HubClientTest, AStallTimesOutAndLeavesNothing) {
  hub_.setFileBehaviour(kRepo, "weights.bin", FakeHub::Behaviour::stall);
  HubOptions options;
  // Kept at one second because the test has to wait for it in full.
  options.stallTimeout = std::chrono::seconds(1);
  TempDir target;
  EXPECT_EQ(failureKind([&] { client(options).downloadToFolder(kRepo, "main", {"weights.bin"}, target.path()); }),
            HubError::Kind::timedOut);
  EXPECT_EQ(filesUnder(target.path()), 0u);
}

TEST_F(HubClientTest, AShortBodyFailsAndRemovesThePartialFile) {
  hub_.setFileBehaviour(kRepo, "weights.bin", FakeHub::Behaviour::shortBody);
  TempDir target;
  // With no patterns the other files are asked for as well, so the checks below look for
  // weights.bin by name rather than for an empty folder.
  EXPECT_EQ(failureKind([&] { client().downloadToFolder(kRepo, "main", {}, target.path()); }),
            HubError::Kind::transferFailed);
  EXPECT_FALSE(fs::exists(target.path() / "weights.bin"));
  EXPECT_FALSE(fs::exists(target.path() / "weights.bin.incomplete"));

  // The same short body through the cache. A snapshot counts as present only when it is complete,
  // so localSnapshot() must find nothing afterwards; otherwise offline use would hand out a folder
  // with a file missing.
  EXPECT_EQ(failureKind([&] { client().snapshotDownload(kRepo, "main", {}); }), HubError::Kind::transferFailed);
  EXPECT_FALSE(client().localSnapshot(kRepo, "main")) << "a failed snapshot must not be recorded";
}

TEST_F(HubClientTest, RedirectsAreFollowed) {
  hub_.setRedirectFiles(true);
  TempDir target;
  client().downloadToFolder(kRepo, "main", {"weights.bin"}, target.path());
  EXPECT_EQ(readFile(target.path() / "weights.bin"), std::string(5000, 'w'));
  const auto log = hub_.requests();
  // The content alone would not show that the redirect was used, so the log must hold a request to
  // the second address.
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const auto& r) { return r.starts_with("/cdn/"); }));
}

TEST_F(HubClientTest, OfflineAnswersFromTheCacheWithoutRequests) {
  auto snapshot = client().snapshotDownload(kRepo, "main", {});
  hub_.clearRequests();
  {
    // Set only within these braces, and each client() is built inside them. The snapshot must
    // already be in the cache, which the online call above took care of.
    ScopedEnv offline{"HF_HUB_OFFLINE", "1"};
    EXPECT_EQ(client().snapshotDownload(kRepo, "main", {}), snapshot);
    // A repository that was never cached is reported as not found rather than as a connection
    // error, since no connection is tried.
    EXPECT_EQ(failureKind([&] { client().snapshotDownload("org/other", "main", {}); }), HubError::Kind::notFound);
  }
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(HubClientTest, UnsafeListingsAreRefusedBeforeAnyWrite) {
  for (const char* bad : {"../x", "/etc/x", "a/../../x", "a\\b"}) {
    hub_.addRepo("org/evil", {{"config.json", "{}"}});
    hub_.addListingOnlyPath("org/evil", bad);
    TempDir target;
    // Downloads into a child folder "in", so a file written through "../x" would land in the
    // temporary folder itself, where filesUnder(target.path()) counts it.
    EXPECT_EQ(failureKind([&] { client().downloadToFolder("org/evil", "main", {}, target.path() / "in"); }),
              HubError::Kind::invalidResponse)
        << bad;
    EXPECT_EQ(failureKind([&] { client().snapshotDownload("org/evil", "main", {}); }),
              HubError::Kind::invalidResponse)
        << bad;
    EXPECT_EQ(filesUnder(target.path()), 0u) << bad;
    // Zero files also means that no branch file was written, so the refused listing leaves no
    // trace in the cache.
    EXPECT_EQ(filesUnder(cache_.path()), 0u) << bad;
    // config.json has a proper path but must not be fetched either: one bad entry refuses the
    // whole listing.
    EXPECT_TRUE(hub_.fileRequests().empty()) << bad;
  }
}

TEST_F(HubClientTest, CancellationStopsTheTransfer) {
  hub_.setFileBehaviour(kRepo, "weights.bin", FakeHub::Behaviour::hold);
  std::stop_source stop;
  TempDir target;
  std::thread canceller([&] {
    // Waits until the file request has reached the hub, so the stop arrives during the transfer
    // and not before it begins.
    hub_.waitForRequest("weights.bin");
    stop.request_stop();
  });
  EXPECT_EQ(failureKind([&] {
              client().downloadToFolder(kRepo, "main", {"weights.bin"}, target.path(), {}, stop.get_token());
            }),
            HubError::Kind::cancelled);
  // The thread refers to the local stop source, so it has to end before that goes out of scope.
  canceller.join();
  EXPECT_EQ(filesUnder(target.path()), 0u);
}

TEST_F(HubClientTest, EndpointComesFromTheEnvironment) {
  // The trailing slash is dropped on reading, as the comparison with hub_.url() shows; kept, it
  // would double the slash in each request path.
  ScopedEnv endpoint{"HF_ENDPOINT", hub_.url() + "/"};
  HubOptions options;
  options.cacheDirectory = cache_.path();
  HubClient fromEnv(options);
  EXPECT_EQ(fromEnv.endpoint(), hub_.url());
  EXPECT_EQ(fromEnv.repoInfo(kRepo, "main").commit, hub_.commitOf(kRepo));
}

TEST_F(HubClientTest, CacheFolderFollowsTheHubVariables) {
  TempDir dir;
  {
    ScopedEnv hubCache{"HF_HUB_CACHE", (dir.path() / "direct").string()};
    EXPECT_EQ(HubClient().cacheDirectory(), dir.path() / "direct");
  }
  // Clears the variable for the rest of the test, so that a value set on the machine cannot decide
  // the folder in place of HF_HOME.
  ScopedEnv noHubCache{"HF_HUB_CACHE", std::nullopt};
  ScopedEnv hfHome{"HF_HOME", (dir.path() / "home").string()};
  // HF_HOME names a parent and gets "hub" appended, while HF_HUB_CACHE above is used exactly as
  // given.
  EXPECT_EQ(HubClient().cacheDirectory(), dir.path() / "home" / "hub");
}

}  // namespace
}  // namespace mirel::hub
