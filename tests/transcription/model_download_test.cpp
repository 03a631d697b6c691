/*
 * Follows a model download from the request to the installed folder, against a fake hub that
 * HF_ENDPOINT points to. Results and state changes arrive while the test pumps the main queue, so
 * a test starts a request, pumps until its result is there and then looks at the folder, the
 * states posted and the requests the hub received. Holding back one file keeps a download half
 * done, which is how waiting, timeout and cancelling are reached without relying on timing.
 * Built-in and custom models are both covered, and they differ in licences, tokenizer source and
 * how a cancel is reported.
 */
#include <gtest/gtest.h>

#include "base/logging.h"
#include "model_manager_fixture.h"
#include "support_hub/fake_hub.h"
#include "transcription/model_error.h"

namespace mirel::transcription {
namespace {

namespace fs = std::filesystem;
using testing_support::ModelManagerFixture;
using Phase = ModelDownloadState::Phase;
using test::FakeHub;

// The installed licence files must match the files in this folder byte for byte.
const fs::path kLicenseSource = MIREL_LICENSE_SOURCE_DIR;
const std::string kWeights(300000, 'w');

class ModelDownloadTest : public ModelManagerFixture {
 protected:
  // The base model is put together from two repositories: config and weights from the first,
  // tokenizer files from the second. The second also has a config.json with other content, so
  // taking it from the wrong place would show. README.md and pytorch_model.bin are there to be
  // left alone.
  void SetUp() override {
    hub_.addRepo("mlx-community/whisper-base-mlx", {{"config.json", R"({"n_vocab": 51865, "mlx": true})"},
                                                     {"weights.safetensors", kWeights},
                                                     {"README.md", "readme"}});
    hub_.addRepo("openai/whisper-base", {{"config.json", R"({"original": true})"},
                                         {"tokenizer.json", "{\"t\":1}"},
                                         {"vocab.json", "{}"},
                                         {"merges.txt", "#merges"},
                                         {"pytorch_model.bin", "torch"}});
    // Holds no weights; it serves as the tokenizer source for a custom model further down.
    hub_.addRepo("openai/whisper-small.en", {{"tokenizer.json", "{\"en\":1}"}, {"vocab.json", "{}"}});
  }

  // Collects the outcome of one download. The completion callback writes into it, so it has to
  // stay alive until done() is true.
  struct Request {
    std::optional<ModelManager::FolderResult> result;
    std::optional<fs::path> taken;  // a result's value can be taken once
    std::stop_source stop;
    bool done() const { return result.has_value(); }
    // Call this only after done(). The first call takes the value and keeps a copy, so later calls
    // return the same path.
    fs::path folder() {
      if (!taken) taken = result->get();
      return *taken;
    }
    // Reading the result of a failed download throws the stored exception, and its text is
    // returned.
    std::string error() {
      try {
        result->get();
      } catch (const std::exception& e) {
        return e.what();
      }
      return "<no error>";
    }
  };
  std::unique_ptr<Request> download(const std::string& id) {
    // Kept on the heap so that its address stays the same when it is returned; the callback holds
    // a plain pointer to it.
    auto r = std::make_unique<Request>();
    manager().downloadModel(id, [raw = r.get()](ModelManager::FolderResult res) { raw->result = std::move(res); },
                            r->stop.get_token());
    return r;
  }
  std::vector<Phase> phases() const {
    std::vector<Phase> out;
    for (const auto& s : states_) out.push_back(s.phase);
    return out;
  }
  std::size_t countPhase(Phase p) const {
    const auto all = phases();
    return std::count(all.begin(), all.end(), p);
  }
  // A missing folder gives an empty list instead of an exception, so an empty result means either
  // no folder or nothing in it. The order of names is whatever the file system yields.
  std::vector<std::string> entriesOf(const fs::path& dir) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) {
      out.push_back(it->path().filename().string());
    }
    return out;
  }

  FakeHub hub_;
  // Declared after the hub because its initialiser needs the hub's address, and members are built
  // in order of declaration.
  test::ScopedEnv endpoint_{"HF_ENDPOINT", hub_.url()};
};

TEST_F(ModelDownloadTest, BaseComesFromTheTwoTableRepositoriesWithItsLicences) {
  auto r = download("base");
  // The row is marked before the queue has been pumped, so a caller sees the download as soon as
  // downloadModel returns.
  EXPECT_TRUE(find("base")->isDownloading);
  ASSERT_TRUE(pumpUntil([&] { return r->done(); }));
  const fs::path folder = r->folder();

  EXPECT_EQ(folder, whisperModels() / "base");
  EXPECT_EQ(test::readFile(folder / "config.json"), R"({"n_vocab": 51865, "mlx": true})");
  EXPECT_EQ(test::readFile(folder / "weights.safetensors"), kWeights);
  EXPECT_EQ(test::readFile(folder / "tokenizer.json"), "{\"t\":1}");
  EXPECT_FALSE(fs::exists(folder / "README.md"));
  EXPECT_FALSE(fs::exists(folder / "pytorch_model.bin"));
  EXPECT_EQ(entriesOf(whisperModels()), (std::vector<std::string>{"base"})) << "no staging folder left";

  // File paths carry the repository's commit, which ties all files of one repository to the same
  // snapshot.
  const std::string mlx = "/mlx-community/whisper-base-mlx/resolve/" + hub_.commitOf("mlx-community/whisper-base-mlx");
  const std::string original = "/openai/whisper-base/resolve/" + hub_.commitOf("openai/whisper-base");
  auto files = hub_.fileRequests();
  // Sorted because the order in which files are fetched is not part of the contract.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{mlx + "/config.json", mlx + "/weights.safetensors",
                                             original + "/merges.txt", original + "/tokenizer.json",
                                             original + "/vocab.json"}));

  // Counted by hand so that a missing licence folder fails; the loop alone would compare nothing
  // and pass.
  std::size_t licences = 0;
  for (const auto& name : entriesOf(folder / "ModelLicenses")) {
    ++licences;
    EXPECT_EQ(test::readFile(folder / "ModelLicenses" / name), test::readFile(kLicenseSource / name)) << name;
  }
  EXPECT_EQ(licences, 4u);

  // At least started, one progress and finished. The check stops the test before front() and
  // back() could be used on an empty list.
  ASSERT_GE(states_.size(), 3u);
  EXPECT_EQ(states_.front(), (ModelDownloadState{"base", 0, "Downloading Whisper Base... 0%", Phase::started,
                                                 std::nullopt, false}));
  EXPECT_EQ(states_.back(),
            (ModelDownloadState{"base", 1.0, "Downloaded Whisper Base", Phase::finished, std::nullopt, false}));
  EXPECT_GE(countPhase(Phase::progress), 1u);
  // Progress may repeat a value but must not go backwards, and the text has to agree with the
  // number in the same state.
  double last = 0;
  for (const auto& s : states_) {
    if (s.phase != Phase::progress) continue;
    EXPECT_GE(s.progress, last);
    last = s.progress;
    EXPECT_EQ(s.status, downloadingStatus("Whisper Base", s.progress));
  }
  const auto* entry = find("base");
  EXPECT_TRUE(entry->isDownloaded);
  EXPECT_FALSE(entry->isDownloading);
  EXPECT_DOUBLE_EQ(entry->downloadProgress, 1.0);
}

TEST_F(ModelDownloadTest, ProgressStatesCarryTheTruncatedPercentage) {
  auto d = dependencies();
  // Replaces the download step: it reports progress once and creates a folder with a config, so
  // exactly three states follow, one each for started, progress and finished.
  d.whisperDownload = [this](const whisper::WhisperDownloadRequest& request) {
    EXPECT_EQ(request.variant, "openai_whisper-large-v3-v20240930_626MB");
    request.progress(0.999);
    const fs::path folder = whisperModels() / request.variant;
    fs::create_directories(folder);
    test::writeFile(folder / "config.json", "{}");
    return folder;
  };
  rebuild(d);
  auto r = download("large-v3-v20240930_626MB");
  ASSERT_TRUE(pumpUntil([&] { return r->done(); }));
  ASSERT_EQ(states_.size(), 3u);
  EXPECT_EQ(states_[1].status, "Downloading Large v3 Compressed... 99%");
  // The state keeps the exact fraction; just the text is cut to 99%.
  EXPECT_DOUBLE_EQ(states_[1].progress, 0.999);
  EXPECT_EQ(states_[2].status, "Downloaded Large v3 Compressed");
}

TEST_F(ModelDownloadTest, ASecondRequestWaitsEvenThroughARefresh) {
  hub_.setFileBehaviour("mlx-community/whisper-base-mlx", "weights.safetensors", FakeHub::Behaviour::hold);
  auto first = download("base");
  // From here the first download is known to be under way and stuck on the weights, so the second
  // request really meets a running one.
  hub_.waitForRequest("weights.safetensors");
  manager().refreshModels();
  EXPECT_TRUE(find("base")->isDownloading) << "a refresh keeps a running download";

  // Drops the first request's started state, so the count of zero below speaks for the second
  // request alone.
  states_.clear();
  auto second = download("base");
  queue_.runPending();
  queue_.advance(std::chrono::seconds(1));
  EXPECT_FALSE(second->done());
  hub_.release();
  ASSERT_TRUE(pumpUntil([&] { return first->done() && second->done(); }));
  EXPECT_EQ(second->folder(), first->folder());
  EXPECT_EQ(countPhase(Phase::started), 0u) << "the waiting request posts nothing";
  EXPECT_EQ(countPhase(Phase::finished), 1u);
  const auto files = hub_.fileRequests();
  // One fetch of the weights for two requests: the second is given the first one's folder instead
  // of downloading again.
  EXPECT_EQ(std::count_if(files.begin(), files.end(),
                          [](const auto& f) { return f.ends_with("/weights.safetensors"); }),
            1);
}

TEST_F(ModelDownloadTest, WaitingGivesUpAfterSixHundredSeconds) {
  hub_.setFileBehaviour("mlx-community/whisper-base-mlx", "weights.safetensors", FakeHub::Behaviour::hold);
  auto first = download("base");
  hub_.waitForRequest("weights.safetensors");
  auto second = download("base");
  // The queue's clock is moved by hand, so no real time passes. At 599s the second request is
  // still waiting; the next two seconds bring it to 601s, past the limit of 600s.
  queue_.advance(std::chrono::seconds(599));
  queue_.runPending();
  EXPECT_FALSE(second->done());
  queue_.advance(std::chrono::seconds(2));
  queue_.runPending();
  ASSERT_TRUE(second->done());
  EXPECT_EQ(second->error(), "Download timed out for model 'base'.");

  // The first download is still held by the hub. It is stopped and finished here because its
  // callback writes into first, which is destroyed when the test ends.
  first->stop.request_stop();
  ASSERT_TRUE(pumpUntil([&] { return first->done(); }));
}

TEST_F(ModelDownloadTest, CancellingLeavesNothingInstalledAndTheNextDownloadWorks) {
  hub_.setFileBehaviour("mlx-community/whisper-base-mlx", "weights.safetensors", FakeHub::Behaviour::hold);
  auto r = download("base");
  hub_.waitForRequest("weights.safetensors");
  r->stop.request_stop();
  ASSERT_TRUE(pumpUntil([&] { return r->done(); }));
  // A cancel is told apart from an error in two places: the result says cancelled, and the failed
  // state has isCancelled set and no error description.
  EXPECT_TRUE(r->result->cancelled());
  ASSERT_FALSE(states_.empty());
  EXPECT_EQ(states_.back().phase, Phase::failed);
  EXPECT_EQ(states_.back().status, "Download cancelled: Whisper Base");
  EXPECT_TRUE(states_.back().isCancelled);
  EXPECT_EQ(states_.back().errorDescription, std::nullopt);
  // Neither the model folder nor a staging folder may remain, or a later refresh could find half a
  // model.
  EXPECT_TRUE(entriesOf(whisperModels()).empty());
  EXPECT_FALSE(find("base")->isDownloading);

  hub_.setFileBehaviour("mlx-community/whisper-base-mlx", "weights.safetensors", FakeHub::Behaviour::normal);
  states_.clear();
  // Shows that the cancelled run left the id free; if it still counted as running, this request
  // would wait for it instead of downloading.
  auto again = download("base");
  ASSERT_TRUE(pumpUntil([&] { return again->done(); }));
  EXPECT_EQ(again->folder(), whisperModels() / "base");
  EXPECT_EQ(states_.back().phase, Phase::finished);
}

TEST_F(ModelDownloadTest, FailuresCarryTheirDescriptionAndLeaveNoFolder) {
  // The file arrives incomplete, and the download must fail rather than install it.
  hub_.setFileBehaviour("mlx-community/whisper-base-mlx", "weights.safetensors", FakeHub::Behaviour::shortBody);
  auto r = download("base");
  ASSERT_TRUE(pumpUntil([&] { return r->done(); }));
  EXPECT_FALSE(r->result->cancelled());
  ASSERT_FALSE(states_.empty());
  const auto& failed = states_.back();
  EXPECT_EQ(failed.phase, Phase::failed);
  EXPECT_EQ(failed.status, "Download failed: Whisper Base");
  ASSERT_TRUE(failed.errorDescription.has_value());
  // Listeners to the states and the caller holding the result get the same error text.
  EXPECT_EQ(*failed.errorDescription, r->error());
  EXPECT_FALSE(failed.isCancelled);
  EXPECT_TRUE(entriesOf(whisperModels()).empty());
  EXPECT_FALSE(find("base")->isDownloaded);

  base::LogCapture logs;
  // An unknown id is not thrown at the caller: the error comes through the callback like that of a
  // failed download, and a log line is written.
  auto unknown = download("nothing");
  ASSERT_TRUE(pumpUntil([&] { return unknown->done(); }));
  EXPECT_EQ(unknown->error(), "Model 'nothing' not found or already deleted.");
  EXPECT_EQ(logs.count("Attempted to download non-existent model: nothing"), 1u);
}

TEST_F(ModelDownloadTest, AnInstalledModelIsHandedOutWithItsLicences) {
  // Installed under the prefixed name, and that folder is handed out as it is, without a copy
  // named by the plain id. No state is posted and the hub is not contacted, but missing licence
  // files are added.
  installFolder("openai_whisper-base");
  manager().refreshModels();
  auto r = download("base");
  ASSERT_TRUE(pumpUntil([&] { return r->done(); }));
  EXPECT_EQ(r->folder(), whisperModels() / "openai_whisper-base");
  EXPECT_TRUE(states_.empty());
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_EQ(entriesOf(r->folder() / "ModelLicenses").size(), 4u);

  // Removed again to show that the blocking call restores them as well.
  fs::remove_all(r->folder() / "ModelLicenses");
  std::optional<fs::path> ensured;
  // The blocking call refuses the main thread, so it runs on its own thread while this one keeps
  // pumping the queue. The result is read only after the join.
  std::thread engine([&] { ensured = manager().ensureModelDownloadedBlocking("base"); });
  ASSERT_TRUE(pumpUntil([&] { return fs::exists(r->folder() / "ModelLicenses" / "Whisper-MIT.txt"); }));
  engine.join();
  EXPECT_EQ(ensured, r->folder());
  EXPECT_THROW(manager().ensureModelDownloadedBlocking("base"), std::logic_error) << "never on the main thread";
}

TEST_F(ModelDownloadTest, CustomRepositoryModelsGetTheirFolderAndTokenizer) {
  // Only the v1 folder is asked for, and it has no tokenizer of its own; the other folder must not
  // be fetched.
  hub_.addRepo("someone/custom-whisper", {{"v1/config.json", R"({"n_vocab": 51864})"},
                                          {"v1/weights.npz", "npz"},
                                          {"other/config.json", "{}"}});
  // The files lie at the top of this repository and no folder is called main-copy. They are still
  // installed into a local folder of that name.
  hub_.addRepo("someone/flat", {{"config.json", "{}"}, {"weights.npz", "flat"}, {"tokenizer.json", "own"}});
  manager().saveCustomModels({{"custom-11111111", "Mine", "someone/custom-whisper", "v1", "Unknown", std::nullopt},
                              {"custom-22222222", "Flat", "someone/flat", "main-copy", "1 MB", std::nullopt}});
  manager().refreshModels();

  auto r = download("custom-11111111");
  ASSERT_TRUE(pumpUntil([&] { return r->done(); }));
  // The local path is built from the repository's two name parts and the requested folder, so two
  // versions from one repository do not collide.
  const fs::path folder = appData() / "models" / "someone" / "custom-whisper" / "v1";
  EXPECT_EQ(r->folder(), folder);
  EXPECT_EQ(test::readFile(folder / "weights.npz"), "npz");
  // The text with "en" exists only in openai/whisper-small.en, so it proves where the tokenizer
  // came from.
  EXPECT_EQ(test::readFile(folder / "tokenizer.json"), "{\"en\":1}") << "from the table's English tokenizer";
  EXPECT_FALSE(fs::exists(folder / "other"));
  EXPECT_FALSE(fs::exists(folder / "ModelLicenses")) << "custom models get no licence step";
  // The finished download writes its folder back into the saved entry, where localPath was empty
  // before.
  EXPECT_EQ(manager().loadCustomModels()[0].localPath, folder.string());
  EXPECT_EQ(states_.front().status, "Downloading Mine... 0%");
  EXPECT_EQ(states_.back().status, "Downloaded Mine");
  EXPECT_TRUE(find("custom-11111111")->isDownloaded);

  states_.clear();
  // Asking again returns the installed folder without posting any state.
  auto again = download("custom-11111111");
  ASSERT_TRUE(pumpUntil([&] { return again->done(); }));
  EXPECT_EQ(again->folder(), folder);
  EXPECT_TRUE(states_.empty());

  auto flat = download("custom-22222222");
  ASSERT_TRUE(pumpUntil([&] { return flat->done(); }));
  EXPECT_EQ(flat->folder(), appData() / "models" / "someone" / "flat" / "main-copy");
  // A tokenizer that comes with the repository is kept and not replaced from the table.
  EXPECT_EQ(test::readFile(flat->folder() / "tokenizer.json"), "own");
}

TEST_F(ModelDownloadTest, CancellingACustomDownloadReportsAFailure) {
  hub_.addRepo("someone/slow", {{"config.json", "{}"}, {"weights.npz", "slow"}, {"tokenizer.json", "t"}});
  hub_.setFileBehaviour("someone/slow", "weights.npz", FakeHub::Behaviour::hold);
  manager().saveCustomModels({{"custom-33333333", "Slow", "someone/slow", "x", "Unknown", std::nullopt}});
  manager().refreshModels();
  auto r = download("custom-33333333");
  hub_.waitForRequest("weights.npz");
  // For a custom model a stop ends as a plain failure: the status says failed, isCancelled stays
  // false and progress goes back to 0. Code that listens for cancels cannot recognise this one
  // from the state.
  r->stop.request_stop();
  ASSERT_TRUE(pumpUntil([&] { return r->done(); }));
  EXPECT_EQ(states_.back().phase, Phase::failed);
  EXPECT_EQ(states_.back().status, "Download failed: Slow");
  EXPECT_FALSE(states_.back().isCancelled);
  EXPECT_DOUBLE_EQ(states_.back().progress, 0);
  EXPECT_FALSE(fs::exists(appData() / "models" / "someone" / "slow" / "x"));
  // An interrupted download must not store a path, since its folder does not exist.
  EXPECT_EQ(manager().loadCustomModels()[0].localPath, std::nullopt);
}

}  // namespace
}  // namespace mirel::transcription
