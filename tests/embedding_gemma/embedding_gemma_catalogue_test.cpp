// The catalogue's EmbeddingGemma row over the real download component and a
// loopback host: listed where a runtime exists, downloaded only when the
// stored manifest verifies and every file has its size.
#include <gtest/gtest.h>

#include "base/hashing.h"
#include "common/model_licenses.h"
#include "model_manager_fixture.h"
#include "support_http/loopback_http_server.h"
#include "transcription/embedding_gemma/embedding_gemma_download.h"

namespace mirel::transcription {
namespace {

namespace fs = std::filesystem;
using Phase = ModelDownloadState::Phase;
using testing_support::ModelManagerFixture;

// Hosts a three-file manifest on the loopback server and connects the real download component to
// the model manager through its dependency functions. The tests then drive the manager alone and
// observe the row, the posted states and the folder on disk.
class EmbeddingGemmaCatalogueTest : public ModelManagerFixture {
 protected:
  void SetUp() override {
    common::ModelLicenses::setLicenseDirectoryOverride(fs::path(MIREL_LICENSE_SOURCE_DIR));
    std::string json = R"({"version": 5, "files": [)";
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (i) json += ',';
      json += R"({"path": ")" + files_[i].first + R"(", "size": )" + std::to_string(files_[i].second.size()) +
              R"(, "sha256": ")" + base::sha256Hex(files_[i].second) + R"(", "url": "f/)" + files_[i].first + "\"}";
    }
    // The text must be final before the options below hash it: the component accepts exactly these
    // bytes as the manifest.
    manifest_ = json + "]}";
    // The handler looks at the members on each request, so a test can change what the host serves
    // after SetUp without touching the manifest.
    server_.route("GET", "/eg2demo/", [this](const test::HttpRequest& r, test::HttpResponder& out) {
      // Drops the nine characters of "/eg2demo/", leaving "v5/manifest.json" or "f/" plus a file
      // path.
      const std::string path = r.path.substr(9);
      if (path == "v5/manifest.json") return out.send(200, manifest_);
      for (const auto& [name, bytes] : files_) {
        if (path == "f/" + name) return out.send(200, bytes);
      }
      out.send(404);
    });
    EmbeddingGemmaDownload::Options o;
    o.baseUrl = server_.url() + "/eg2demo/";
    o.manifestSha256 = base::sha256Hex(manifest_);
    download_ = std::make_unique<EmbeddingGemmaDownload>(o);
    auto d = dependencies();
    d.embeddingGemmaSupported = true;
    d.embeddingGemmaInstalled = [this](const fs::path& folder) { return download_->isDownloaded(folder); };
    d.ensureEmbeddingGemma = [this](ModelManager::ProgressFn progress, std::stop_token stop) {
      return download_->ensureModels(std::move(progress), stop);
    };
    rebuild(d);
  }
  // The license directory override is static, so it would leak into later tests if it were not
  // cleared here.
  void TearDown() override { common::ModelLicenses::setLicenseDirectoryOverride(std::nullopt); }
  fs::path folder() const { return appData() / "EmbeddingGemma" / "v5"; }
  // Refreshes first, because the tests alter files behind the manager's back and the row has to be
  // judged again from disk.
  bool listedAsDownloaded() {
    manager().refreshModels();
    return find("embedding-gemma")->isDownloaded;
  }

  std::vector<std::pair<std::string, std::string>> files_ = {{"reader_P6.json", R"({"scale": 1, "bias": 0})"},
                                                             {"punct_headonly.mlmodelc/model.mil", "program"},
                                                             {"word_unit_f16.bin", std::string(200000, 'e')}};
  std::string manifest_;
  test::LoopbackHttpServer server_;
  std::unique_ptr<EmbeddingGemmaDownload> download_;
};

TEST_F(EmbeddingGemmaCatalogueTest, TheRowDownloadsWithTheLandedStatesAndCountsOnlyAVerifiedFolder) {
  ASSERT_NE(find("embedding-gemma"), nullptr);
  EXPECT_FALSE(find("embedding-gemma")->isDownloaded);

  std::optional<ModelManager::FolderResult> result;
  manager().downloadModel("embedding-gemma", [&](ModelManager::FolderResult r) { result = std::move(r); });
  ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
  EXPECT_EQ(result->get(), folder());
  // Started and finished alone would be two, so at least one state must be posted between them.
  ASSERT_GE(states_.size(), 3u);
  EXPECT_EQ(states_.front().phase, Phase::started);
  EXPECT_EQ(states_.front().status, "Downloading Embedding Gemma... 0%");
  EXPECT_EQ(states_.back().phase, Phase::finished);
  EXPECT_EQ(states_.back().status, "Downloaded Embedding Gemma");
  EXPECT_TRUE(listedAsDownloaded());

  // A file of another size, or a manifest that no longer verifies: not downloaded.
  test::writeFile(folder() / "word_unit_f16.bin", std::string(199999, 'e'));
  // One byte short of the 200000 in the manifest is enough to unlist the row.
  EXPECT_FALSE(listedAsDownloaded());
  test::writeFile(folder() / "word_unit_f16.bin", std::string(200000, 'x'));
  EXPECT_TRUE(listedAsDownloaded()) << "sizes only: the engine's load hashes";
  // The added space leaves valid JSON with the same entries, but the bytes no longer match the
  // pinned hash.
  test::writeFile(folder() / "manifest.json", manifest_ + " ");
  EXPECT_FALSE(listedAsDownloaded());
  // All model files are still in place with the right sizes, yet without the stored manifest there
  // is nothing to verify them against.
  fs::remove(folder() / "manifest.json");
  EXPECT_FALSE(listedAsDownloaded());
}

TEST_F(EmbeddingGemmaCatalogueTest, AFailedDownloadPostsItsDescription) {
  files_.pop_back();  // the host lost a file the manifest lists
  // The manifest text was fixed in SetUp and still lists 200000 bytes with the old hash, while the
  // host now answers with five bytes. This entry comes last, so the failure strikes after the
  // other two files were fetched.
  files_.push_back({"word_unit_f16.bin", "other"});
  std::optional<ModelManager::FolderResult> result;
  manager().downloadModel("embedding-gemma", [&](ModelManager::FolderResult r) { result = std::move(r); });
  ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
  EXPECT_FALSE(result->ok());
  ASSERT_FALSE(states_.empty());
  EXPECT_EQ(states_.back().phase, Phase::failed);
  // The status carries the model's display name, while the cause, including the offending file,
  // travels separately in the error description.
  EXPECT_EQ(states_.back().status, "Download failed: Embedding Gemma");
  EXPECT_EQ(states_.back().errorDescription, "Model download failed: EG2 integrity check failed: word_unit_f16.bin");
  EXPECT_FALSE(listedAsDownloaded());
}

}  // namespace
}  // namespace mirel::transcription
