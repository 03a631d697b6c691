// Fetching the Voxtral repository from the loopback hub, and the fallbacks
// to a cached copy when the hub cannot be used.
#include "voxtral/voxtral_download.h"

#include <gtest/gtest.h>

#include "base/logging.h"
#include "common/model_licenses.h"
#include "support/temp_env.h"
#include "support_hub/fake_hub.h"
#include "transcription/transcription_engine_error.h"

namespace mirel::voxtral {
namespace {

namespace fs = std::filesystem;
using test::FakeHub;
using transcription::TranscriptionEngineError;

// Tests that use this repository expect the licence documents beside the model files; kOther holds
// the same files and must come back without them.
const std::string kRepo = "mlx-community/Voxtral-Mini-4B-Realtime-6bit";
const std::string kOther = "someone/voxtral-copy";
// Kept in byte order, capitals before lower case, because namesIn() sorts that way and the lists
// are compared element by element.
const std::vector<std::string> kDocuments = {"Apache-2.0.txt", "Voxtral-Model-Card.txt", "Voxtral-NOTICE.txt",
                                             "Voxtral-Upstream-Model-Card.txt", "voxmlx-MIT.txt"};

// Directory order is unspecified, so the names are sorted before they are compared. A missing
// folder gives an empty list, which shows up as a readable mismatch instead of a filesystem
// exception. Subfolders appear by name and are not entered.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own home and hub, so the cache under base() starts empty and a cached copy
// exists only after a download in the same test.
class VoxtralDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::ModelLicenses::setLicenseDirectoryOverride(fs::path(MIREL_LICENSE_SOURCE_DIR));
    for (const auto& repo : {kRepo, kOther})
      hub_.addRepo(repo, {{"config.json", "{\"dim\": 1}"},
                          {"tekken.json", "{}"},
                          {"model.safetensors", std::string(3000, 'w')},
                          {"README.md", "card"},
                          {"original/consolidated.pt", "pt"}});
  }
  // The override is static state that outlives the fixture, so it is cleared for the tests that
  // follow.
  void TearDown() override { common::ModelLicenses::setLicenseDirectoryOverride(std::nullopt); }

  // An empty endpoint stands for the fake hub; tests that need an unreachable one pass a closed
  // port. The one-second stall timeout keeps the stall test short.
  hub::HubOptions options(std::string endpoint = {}) const {
    hub::HubOptions o;
    o.endpoint = endpoint.empty() ? hub_.url() : endpoint;
    o.stallTimeout = std::chrono::seconds(1);
    return o;
  }
  fs::path download(const std::string& repo, std::string endpoint = {}) {
    return downloadVoxtralModel(repo, base(), {}, {}, options(std::move(endpoint)));
  }
  fs::path base() const { return home_.root() / "hub"; }
  // The failure's description, or a failure of the test.
  std::string failure(const std::string& repo, std::string endpoint = {}) {
    try {
      download(repo, std::move(endpoint));
    } catch (const TranscriptionEngineError& e) {
      EXPECT_EQ(e.kind(), TranscriptionEngineError::Kind::downloadFailed);
      return e.what();
    }
    // Reached only if nothing was thrown. The empty text then fails the caller's own comparison as
    // well.
    ADD_FAILURE() << "the download succeeded";
    return {};
  }

  test::IsolatedHome home_;
  FakeHub hub_;
};

TEST_F(VoxtralDownloadTest, FetchesTheMatchingFilesIntoTheHubCacheWithLicences) {
  base::LogCapture log;
  std::vector<double> fractions;
  const fs::path folder = downloadVoxtralModel(
      kRepo, base(), [&](const hub::TransferProgress& p) { fractions.push_back(p.fraction()); }, {}, options());
  // The slash of the repository name becomes two dashes in the folder name, and the snapshot is
  // named after the hub's commit.
  EXPECT_EQ(folder, base() / "models--mlx-community--Voxtral-Mini-4B-Realtime-6bit" / "snapshots" / hub_.commitOf(kRepo));
  EXPECT_EQ(namesIn(folder),
            (std::vector<std::string>{"ModelLicenses", "config.json", "model.safetensors", "tekken.json"}));
  EXPECT_EQ(namesIn(folder / "ModelLicenses"), kDocuments);
  EXPECT_FALSE(fractions.empty());
  EXPECT_EQ(log.count("Downloading Voxtral model: " + kRepo), 1u);
  EXPECT_EQ(log.count("Voxtral model downloaded to: " + folder.string()), 1u);

  // Another repository: the same files, no licences.
  const fs::path other = download(kOther);
  EXPECT_EQ(namesIn(other), (std::vector<std::string>{"config.json", "model.safetensors", "tekken.json"}));
}

TEST_F(VoxtralDownloadTest, UnreachableHubFallsBackToACachedCopy) {
  const fs::path cached = download(kRepo);
  download(kOther);
  // With the documents gone, the fallback has to install them again and cannot pass by just
  // returning the folder.
  fs::remove_all(cached / "ModelLicenses");
  base::LogCapture log;
  EXPECT_EQ(download(kRepo, FakeHub::closedPortUrl()), cached);
  EXPECT_EQ(log.count("Offline but model found in local cache"), 1u);
  EXPECT_EQ(namesIn(cached / "ModelLicenses"), kDocuments);
  // Another repository's copy is returned without licences.
  EXPECT_FALSE(fs::exists(download(kOther, FakeHub::closedPortUrl()) / "ModelLicenses"));
}

TEST_F(VoxtralDownloadTest, UnreachableHubWithoutACopyFails) {
  EXPECT_EQ(failure(kRepo, FakeHub::closedPortUrl()),
            "Model download failed: No internet connection and model not cached locally");
  // A copy without config.json does not count.
  download(kRepo);
  fs::remove(base() / "models--mlx-community--Voxtral-Mini-4B-Realtime-6bit" / "snapshots" / hub_.commitOf(kRepo) /
             "config.json");
  EXPECT_EQ(failure(kRepo, FakeHub::closedPortUrl()),
            "Model download failed: No internet connection and model not cached locally");
}

TEST_F(VoxtralDownloadTest, AuthorisationRequiredFallsBackOrNamesTheRepository) {
  // With nothing cached a 401 is an error; once a copy exists, the same status returns that copy
  // and logs it.
  hub_.setRepoStatus(kRepo, 401);
  EXPECT_EQ(failure(kRepo), "Model download failed: HuggingFace authorization required for " + kRepo);
  hub_.setRepoStatus(kRepo, 0);  // served normally again
  const fs::path cached = download(kRepo);
  hub_.setRepoStatus(kRepo, 401);
  base::LogCapture log;
  EXPECT_EQ(download(kRepo), cached);
  EXPECT_EQ(log.count("Auth required but model found in local cache"), 1u);
}

TEST_F(VoxtralDownloadTest, AStallFailsEvenWithACachedCopy) {
  download(kRepo);
  // The repository now offers a file the cached copy lacks, so the download has to transfer it and
  // runs into the stall. The copy on disk must not hide that failure.
  hub_.addRepo(kRepo, {{"config.json", "{\"dim\": 1}"}, {"model-2.safetensors", std::string(200000, 'x')}});
  hub_.setFileBehaviour(kRepo, "model-2.safetensors", FakeHub::Behaviour::stall);
  const std::string text = failure(kRepo);
  hub_.release();
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the text open.
  EXPECT_EQ(text.rfind("Model download failed: ", 0), 0u) << text;
  EXPECT_EQ(text.find("local cache"), std::string::npos) << text;
}

TEST_F(VoxtralDownloadTest, AMissingLicenceDocumentFailsTheDownload) {
  test::TempDir licences;
  // One document is left out of the copy, so the licence folder is incomplete while the hub itself
  // works normally.
  for (const auto& d : kDocuments)
    if (d != "voxmlx-MIT.txt") fs::copy_file(fs::path(MIREL_LICENSE_SOURCE_DIR) / d, licences.path() / d);
  common::ModelLicenses::setLicenseDirectoryOverride(licences.path());
  const std::string text = failure(kRepo);
  EXPECT_EQ(text.rfind("Model download failed: ", 0), 0u) << text;
}

TEST_F(VoxtralDownloadTest, OfflineModeAnswersFromTheCacheWithoutARequest) {
  const fs::path cached = download(kRepo);
  fs::remove_all(cached / "ModelLicenses");
  hub_.clearRequests();
  // Set after the first download, which needs the hub, and after clearRequests(), so a recorded
  // request could come only from the offline call.
  test::ScopedEnv offline{"HF_HUB_OFFLINE", "1"};
  EXPECT_EQ(download(kRepo), cached);
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_EQ(namesIn(cached / "ModelLicenses"), kDocuments);
  // Nothing cached: the offline client's not-found counts as not connected.
  EXPECT_EQ(failure("someone/never-fetched"),
            "Model download failed: No internet connection and model not cached locally");
}

}  // namespace
}  // namespace mirel::voxtral
