/*
 * Runs the model download component against a loopback host and checks the requests it makes and
 * the files it leaves behind. A job obtains a manifest whose hash is pinned in the options,
 * fetches the listed files in order, checks each one and stores the manifest last, so a stored
 * manifest marks a completed job. The fixture owns an isolated home folder, the hosted files and
 * per-path overrides for delays and bad answers. Tests must set up the manifest before their first
 * use of the shared component, because that use fixes the pin.
 */
#include "transcription/embedding_gemma/embedding_gemma_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/hashing.h"
#include "base/task_pool.h"
#include "common/model_licenses.h"
#include "hub/hub_error.h"
#include "support/temp_env.h"
#include "support_http/loopback_http_server.h"
#include "transcription/transcription_engine_error.h"

namespace mirel::transcription {
namespace {

namespace fs = std::filesystem;
using test::HttpRequest;
using test::HttpResponder;
using test::LoopbackHttpServer;

// Gives the exception's text, or "no failure" when nothing was thrown, so comparing the result
// checks the throw and the message together.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

// A response held until the test (or the host's end) lets it go.
struct Hold {
  std::mutex mutex;
  std::condition_variable cv;
  bool reached = false;
  bool released = false;
  // Runs on the host's side: announces that the request arrived, then blocks. The released flag is
  // never reset, so a request that comes after the release passes straight through.
  void wait() {
    std::unique_lock lock(mutex);
    reached = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }
  // Lets the test wait until the job has really reached the held request. The flag is kept under
  // the mutex, so a call made after the arrival returns at once.
  void waitReached() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return reached; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
};

struct HostedFile {
  std::string path;
  std::string bytes;
};

// The download host: /eg2demo/v5/manifest.json and /eg2demo/files/<path>.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::ModelLicenses::setLicenseDirectoryOverride(fs::path(MIREL_LICENSE_SOURCE_DIR));
    // The sizes are 1280, 7, 300000 and 9 bytes. Tests refer to these entries by index, and their
    // order is the order of the requests.
    files_ = {{"hann_320.f32", std::string(1280, 'h')},
              {"eg2_audio_l11.mlmodelc/model.mil", "program"},
              {"eg2_audio_l11.mlmodelc/weights/weight.bin", std::string(300000, 'w')},
              {"reader_words.json", "[\"a\",\"b\"]"}};
    manifest_ = manifestFor(files_);
    server_.route("GET", "/eg2demo/", [this](const HttpRequest& r, HttpResponder& out) { serve(r, out); });
  }
  void TearDown() override {
    // A test that fails early may leave a handler blocked in a hold. Releasing here, before the
    // members are destroyed, lets the server shut down.
    for (auto& [path, hold] : holds_) hold->release();
    common::ModelLicenses::setLicenseDirectoryOverride(std::nullopt);
  }

  // Writes the manifest for the given files, plus an "extra" field that the reader has to
  // tolerate. Paths are pasted in unescaped, so they must not contain quotes or backslashes.
  static std::string manifestFor(const std::vector<HostedFile>& files, bool upperCase = false) {
    std::string json = R"({"version": 5, "extra": true, "files": [)";
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::string digest = base::sha256Hex(files[i].bytes);
      if (upperCase) {
        for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      if (i) json += ',';
      json += R"({"path": ")" + files[i].path + R"(", "size": )" + std::to_string(files[i].bytes.size()) +
              R"(, "sha256": ")" + digest + R"(", "url": "files/)" + files[i].path + R"("})";
    }
    return json + "]}";
  }

  void serve(const HttpRequest& r, HttpResponder& out) {
    const std::string path = r.path.substr(std::string("/eg2demo/").size());
    // The hold comes before any answer, so a held client has not even received a status line.
    // After the release the request continues through the overrides below as usual.
    if (auto it = holds_.find(path); it != holds_.end()) it->second->wait();
    if (auto it = custom_.find(path); it != custom_.end()) return it->second(out);
    // A replaced manifest body goes out just with status 200; other statuses are sent without a
    // body.
    if (path == "v5/manifest.json") return manifestStatus_ == 200 ? out.send(200, served_.value_or(manifest_)) : out.send(manifestStatus_);
    for (const auto& f : files_) {
      if (path == "files/" + f.path) return out.send(200, f.bytes);
    }
    out.send(404);
  }

  EmbeddingGemmaDownload::Options options(const std::string& manifest) const {
    EmbeddingGemmaDownload::Options o;
    o.baseUrl = server_.url() + "/eg2demo/";
    // Pins the manifest passed in, which need not be the one the host serves. That lets a test
    // separate a wrong pin from wrong contents.
    o.manifestSha256 = base::sha256Hex(manifest);
    o.transfer = EmbeddingGemmaDownload::defaultTransferOptions();
    o.transfer.stallTimeout = std::chrono::seconds(5);
    return o;
  }
  EmbeddingGemmaDownload& download() {
    // Built on first use, so a test may still replace manifest_ before that. Later changes to
    // manifest_ do not move the pin, which is why tests that serve other bytes set served_
    // instead. Creation takes no lock, so the first call must not race with another.
    if (!download_) download_ = std::make_unique<EmbeddingGemmaDownload>(options(manifest_));
    return *download_;
  }
  fs::path folder() const { return home_.dataHome() / "Mirel" / "EmbeddingGemma" / "v5"; }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.substr(std::string("/eg2demo/").size()));
    return out;
  }
  std::vector<std::string> filesUnder(const fs::path& root) const {
    std::vector<std::string> out;
    std::error_code ec;
    // A root that does not exist sets the error code and gives an empty list, so callers can use
    // this to assert that nothing was written.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).string());
    }
    // Directory iteration has no defined order, so the list is sorted to be comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> allRequests() const {
    std::vector<std::string> out{"v5/manifest.json"};
    for (const auto& f : files_) out.push_back("files/" + f.path);
    return out;
  }

  test::IsolatedHome home_;
  LoopbackHttpServer server_;
  std::vector<HostedFile> files_;
  std::string manifest_;
  std::optional<std::string> served_;
  int manifestStatus_ = 200;
  std::map<std::string, std::shared_ptr<Hold>> holds_;
  std::map<std::string, std::function<void(HttpResponder&)>> custom_;
  std::unique_ptr<EmbeddingGemmaDownload> download_;
};

TEST_F(DownloadTest, AnEmptyFolderFetchesEveryFileAndWritesTheManifestLast) {
  std::vector<double> progress;
  EXPECT_EQ(download().ensureModels([&](double f) { progress.push_back(f); }), folder());
  EXPECT_EQ(requests(), allRequests());
  for (const auto& f : files_) EXPECT_EQ(test::readFile(folder() / f.path), f.bytes) << f.path;
  EXPECT_EQ(test::readFile(folder() / "manifest.json"), manifest_);
  EXPECT_TRUE(fs::exists(folder() / "ModelLicenses" / "EG2-NOTICE.txt"));
  EXPECT_TRUE(fs::exists(folder() / "ModelLicenses" / "Apache-2.0.txt"));
  ASSERT_EQ(progress.size(), files_.size());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  // Progress is weighted by bytes, not by files: after the first file it is 1280 / 301296, about
  // 0.004, rather than a quarter.
  EXPECT_DOUBLE_EQ(progress[0], 1280.0 / (1280 + 7 + 300000 + 9));
  EXPECT_TRUE(download().isDownloaded(folder()));

  // A complete folder: no request, progress once per file all the same.
  server_.clearRequests();
  progress.clear();
  EXPECT_EQ(download().ensureModels([&](double f) { progress.push_back(f); }), folder());
  // The stored manifest still matches the pin and the files match their hashes, so the host is not
  // contacted at all.
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(progress.size(), files_.size());
  EXPECT_EQ(test::readFile(folder() / "manifest.json"), manifest_);

  // One damaged file: one request.
  test::writeFile(folder() / files_[2].path, std::string(300000, 'x'));
  EXPECT_TRUE(download().isDownloaded(folder())) << "the catalogue compares sizes; the load hashes";
  // An empty progress function is accepted. The damaged file has the right size, so this repair
  // shows that a job compares hashes even where the catalogue check is satisfied.
  download().ensureModels({});
  EXPECT_EQ(requests(), std::vector<std::string>{"files/" + files_[2].path});
  EXPECT_EQ(test::readFile(folder() / files_[2].path), files_[2].bytes);

  // An altered stored manifest: fetched again, the files kept.
  server_.clearRequests();
  test::writeFile(folder() / "manifest.json", manifest_ + " ");
  download().ensureModels({});
  EXPECT_EQ(requests(), std::vector<std::string>{"v5/manifest.json"});
  EXPECT_EQ(test::readFile(folder() / "manifest.json"), manifest_);
}

TEST_F(DownloadTest, ManifestFailuresDownloadNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> served;
    int status;
    std::string expected;
  };
  const Case cases[] = {
      {"other bytes", manifest_ + "\n", 200, "Model download failed: EG2 manifest integrity check failed"},
      {"404", std::nullopt, 404, "Model download failed: Unable to fetch EG2 manifest"},
      {"500", std::nullopt, 500, "Model download failed: Unable to fetch EG2 manifest"},
      {"over the manifest limit", std::string(EmbeddingGemmaDownload::kMaxManifestBytes + 1, ' '), 200,
       "Model download failed: EG2 manifest integrity check failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    served_ = c.served;
    manifestStatus_ = c.status;
    server_.clearRequests();
    // The same component serves all the cases, so a failed job must also leave it able to start
    // the next one.
    EXPECT_EQ(failure([&] { download().ensureModels({}); }), c.expected);
    EXPECT_EQ(requests(), std::vector<std::string>{"v5/manifest.json"});
    // Looks at the whole home folder, not just the model folder, so stray temporary files would be
    // noticed as well.
    EXPECT_TRUE(filesUnder(home_.root()).empty());
  }
}

TEST_F(DownloadTest, AMissingOrAlteredFileStopsTheJobKeepingEarlierFiles) {
  for (const bool missing : {true, false}) {
    SCOPED_TRACE(missing ? "404" : "altered");
    // Without this the second round would find the first two files already accepted and would not
    // make the four requests counted below.
    fs::remove_all(folder());
    server_.clearRequests();
    const std::string path = files_[2].path;
    if (missing) {
      custom_["files/" + path] = [](HttpResponder& out) { out.send(404); };
    } else {
      // The same 300000 bytes in length as the real file, so the hash is what gives it away.
      custom_["files/" + path] = [](HttpResponder& out) { out.send(200, std::string(300000, 'X')); };
    }
    EXPECT_EQ(failure([&] { download().ensureModels({}); }), "Model download failed: EG2 integrity check failed: " + path);
    EXPECT_EQ(filesUnder(folder()),
              (std::vector<std::string>{"eg2_audio_l11.mlmodelc/model.mil", "hann_320.f32"}))
        << "earlier files kept; no manifest, no partial file";
    EXPECT_EQ(requests().size(), 4u) << "nothing after the failed file";
    custom_.clear();
  }
  // The next call fetches only what is missing.
  server_.clearRequests();
  download().ensureModels({});
  // The failed job stored no manifest, so that is fetched again. The two files kept from the last
  // round pass their check and are not requested.
  EXPECT_EQ(requests(), (std::vector<std::string>{"v5/manifest.json", "files/" + files_[2].path,
                                                  "files/" + files_[3].path}));
}

TEST_F(DownloadTest, UnsafeManifestPathsAreRefusedBeforeAnythingIsWritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../x", "files/x"},          {"/tmp/x", "files/x"},        {"a/../../x", "files/x"},
      {"a//b", "files/x"},          {"a\\..\\x", "files/x"},      {"", "files/x"},
      {"ok.bin", "https://evil.example/x"}, {"ok.bin", "../v4/x"}, {"ok.bin", "/x"},
      {"ok.bin", "//evil.example/x"},
  };
  for (const auto& [path, url] : cases) {
    SCOPED_TRACE(path + " " + url);
    // Built with the JSON library because the backslashes in one case need escaping, which
    // manifestFor does not do.
    const std::string manifest =
        nlohmann::json{{"version", 5},
                       {"files", {{{"path", path}, {"size", 1}, {"sha256", base::sha256Hex("x")}, {"url", url}}}}}
            .dump();
    // Pinned to this very manifest, as a wrongly pinned build would be.
    served_ = manifest;
    EmbeddingGemmaDownload wrongPin(options(manifest));
    // The path "ok.bin" marks the cases where the URL is at fault. The message has to name
    // whichever of the two was refused.
    const std::string unsafe = path == "ok.bin" ? url : path;
    EXPECT_EQ(failure([&] { wrongPin.ensureModels({}); }),
              "Model download failed: EG2 manifest lists an unsafe path: " + unsafe);
    EXPECT_TRUE(filesUnder(home_.root()).empty());
  }
}

TEST_F(DownloadTest, ABodyLongerThanItsSizeIsCutOff) {
  // Atomic because the host's thread adds to it while the test's thread reads it.
  std::atomic<std::uint64_t> written{0};
  const std::string path = files_[0].path;
  // No length announced: the body just keeps coming.
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> hostDone = ended->get_future();
  custom_["files/" + path] = [&written, ended](HttpResponder& out) {
    out.sendHead(200, std::nullopt);
    const std::string block(64 * 1024, 'h');
    // Up to 16384 blocks of 64 KiB, 1 GiB in all, for a file listed with 1280 bytes. The loop ends
    // early once a write fails because the client has closed the connection.
    for (int i = 0; i < 16 * 1024 && out.write(block); ++i) written += block.size();
    ended->set_value();
  };
  EXPECT_EQ(failure([&] { download().ensureModels({}); }), "Model download failed: EG2 integrity check failed: " + path);
  // The host's handler may still be writing into the closed connection; it
  // must end before its entry is replaced below.
  ASSERT_EQ(hostDone.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The bound is 64 MiB, a sixteenth of what the host would send. It is generous because socket
  // buffers can accept data the client never reads.
  EXPECT_LT(written.load(), 64u << 20) << "the client stopped reading long before the host stopped sending";
  EXPECT_TRUE(filesUnder(home_.root()).empty()) << "nothing kept, not even the partial file";
  // An announced length over the size fails before any byte.
  custom_["files/" + path] = [](HttpResponder& out) { out.send(200, std::string(1281, 'h')); };
  EXPECT_EQ(failure([&] { download().ensureModels({}); }), "Model download failed: EG2 integrity check failed: " + path);
  // A shorter body is simply the wrong content.
  custom_["files/" + path] = [](HttpResponder& out) { out.send(200, std::string(1279, 'h')); };
  EXPECT_EQ(failure([&] { download().ensureModels({}); }), "Model download failed: EG2 integrity check failed: " + path);
  EXPECT_TRUE(filesUnder(home_.root()).empty());
}

TEST_F(DownloadTest, RedirectsLeadOnlyToHttps) {
  const std::string path = files_[0].path;
  // The first target is the right file on the very same host, so it is the plain http scheme that
  // gets it refused, not the destination or the content.
  for (const std::string& target : {server_.url() + "/eg2demo/files/" + path, std::string("ftp://127.0.0.1/x"),
                                   std::string("file:///etc/passwd")}) {
    SCOPED_TRACE(target);
    custom_["files/" + path] = [target](HttpResponder& out) { out.send(302, "", {{"Location", target}}); };
    server_.clearRequests();
    try {
      download().ensureModels({});
      ADD_FAILURE() << "followed a redirect to " << target;
    } catch (const hub::HubError& e) {
      // Surfaces as a transfer error from the hub layer, not as the integrity failure used for
      // wrong content.
      EXPECT_EQ(e.kind(), hub::HubError::Kind::transferFailed) << e.what();
    }
    // One request for the manifest and one for the file. Following the first target would have
    // added a third.
    EXPECT_EQ(requests().size(), 2u) << "the redirect was not followed";
    EXPECT_TRUE(filesUnder(home_.root()).empty());
  }
}

TEST_F(DownloadTest, UpperCaseDigestsNeverMatch) {
  // Changed before the first download() call, so the pin covers the upper-case manifest and it is
  // accepted. The failure then comes from comparing its digest with the computed lower-case one.
  manifest_ = manifestFor(files_, true);
  EXPECT_EQ(failure([&] { download().ensureModels({}); }),
            "Model download failed: EG2 integrity check failed: " + files_[0].path);
  EXPECT_TRUE(filesUnder(home_.root()).empty());
}

TEST_F(DownloadTest, TwoCallersShareOneJobAndOnlyTheFirstSeesProgress) {
  auto hold = std::make_shared<Hold>();
  holds_["files/" + files_[1].path] = hold;
  std::atomic<int> firstProgress{0}, secondProgress{0};
  auto first = std::async(std::launch::async, [&] { return download().ensureModels([&](double) { ++firstProgress; }); });
  // Ensures that the first job is running, and that download() has already created the component,
  // before a second thread uses either.
  hold->waitReached();
  std::stop_source secondStop;
  auto second = std::async(std::launch::async, [&] {
    return download().ensureModels([&](double) { ++secondProgress; }, secondStop.get_token());
  });
  // There is no signal for having joined, so the second caller is given a moment to do so before
  // its stop is requested and the file is let go.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  secondStop.request_stop();  // a joined caller cannot end the job
  hold->release();
  EXPECT_EQ(first.get(), folder());
  EXPECT_EQ(second.get(), folder());
  EXPECT_EQ(requests(), allRequests()) << "one request per file";
  // One call for each of the four files. The second caller's function is not called, although it
  // gets the same folder as its result.
  EXPECT_EQ(firstProgress.load(), 4);
  EXPECT_EQ(secondProgress.load(), 0);
}

TEST_F(DownloadTest, CancellingTheFirstCallerEndsTheJobForEveryWaiter) {
  auto hold = std::make_shared<Hold>();
  holds_["files/" + files_[2].path] = hold;
  std::stop_source firstStop;
  auto first = std::async(std::launch::async, [&] { return download().ensureModels({}, firstStop.get_token()); });
  hold->waitReached();
  auto second = std::async(std::launch::async, [&] { return download().ensureModels({}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  firstStop.request_stop();
  // Both results are awaited while the response is still held, so cancelling must interrupt a
  // transfer that has not received anything yet.
  EXPECT_THROW(first.get(), base::TaskCancelled);
  EXPECT_THROW(second.get(), base::TaskCancelled);
  hold->release();
  // Files accepted before the cancel stay, and the interrupted one leaves no partial file behind.
  EXPECT_EQ(filesUnder(folder()), (std::vector<std::string>{"eg2_audio_l11.mlmodelc/model.mil", "hann_320.f32"}));
  // `pending` is clear: a new job starts and reuses the accepted files.
  holds_.clear();
  server_.clearRequests();
  EXPECT_EQ(download().ensureModels({}), folder());
  EXPECT_EQ(requests(), (std::vector<std::string>{"v5/manifest.json", "files/" + files_[2].path,
                                                  "files/" + files_[3].path}));
}

TEST_F(DownloadTest, HashingStopsWithinOneBlockOfACancel) {
  test::TempDir dir;
  const auto file = dir.path() / "big.bin";
  test::writeFile(file, std::string(8u << 20, 'b'));
  EXPECT_EQ(EmbeddingGemmaDownload::sha256OfFile(file), base::sha256Hex(std::string(8u << 20, 'b')));
  std::stop_source stop;
  stop.request_stop();
  // The stop is requested beforehand, so the throw does not depend on timing. The 8 MiB file is
  // intact and hashed correctly just above, which leaves the token as the cause.
  EXPECT_THROW(EmbeddingGemmaDownload::sha256OfFile(file, stop.get_token()), base::TaskCancelled);
  EXPECT_THROW(EmbeddingGemmaDownload::sha256OfFile(dir.path() / "missing.bin"), std::runtime_error);
}

TEST_F(DownloadTest, UnconfiguredBuildsAndMissingDataFoldersFailWithoutARequest) {
  // Empty options are allowed at construction and fail when a download is asked for. This differs
  // from the half-filled settings at the end of the test, which the constructor itself rejects.
  EmbeddingGemmaDownload unconfigured(EmbeddingGemmaDownload::Options{});
  EXPECT_EQ(failure([&] { unconfigured.ensureModels({}); }),
            "Model download failed: No EmbeddingGemma download host is configured in this build");
  // This build's own settings are empty.
  EXPECT_FALSE(EmbeddingGemmaDownload::shared().isConfigured());
  EXPECT_EQ(failure([&] { EmbeddingGemmaDownload::shared().ensureModels({}); }),
            "Model download failed: No EmbeddingGemma download host is configured in this build");

  // Both variables have to go, since either could supply a data folder. The component used next is
  // properly configured, so the failure comes from the folder lookup.
  test::ScopedEnv noHome("HOME", std::nullopt), noData("XDG_DATA_HOME", std::nullopt);
  const std::string message = failure([&] { download().ensureModels({}); });
  // Finding the text at position 0 makes this a prefix check, leaving the rest of the message
  // free.
  EXPECT_EQ(message.rfind("Model download failed: The application data folder is unknown", 0), 0u) << message;
  EXPECT_TRUE(requests().empty());

  // Settings the component refuses outright.
  auto o = options(manifest_);
  // Each attempt starts from valid options and spoils one setting, so the throw can be traced to
  // it: here a host without a manifest hash.
  o.manifestSha256.clear();
  EXPECT_THROW(EmbeddingGemmaDownload{o}, std::invalid_argument);
  o = options(manifest_);
  // Plain http is refused for this host, although the loopback address used by the other tests is
  // accepted with it.
  o.baseUrl = "http://models.example/eg2demo/";
  EXPECT_THROW(EmbeddingGemmaDownload{o}, std::invalid_argument);
  o = options(manifest_);
  // Leaves 63 hexadecimal digits where a SHA-256 digest has 64.
  o.manifestSha256.pop_back();
  EXPECT_THROW(EmbeddingGemmaDownload{o}, std::invalid_argument);
}

}  // namespace
}  // namespace mirel::transcription
