// A chat request through the real server, pool, loader and runtime: the tiny
// Qwen2 checkpoint fetched from the fake hub into the data folder, then
// served again from disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/model_licenses.h"
#include "llm/model_pool.h"
#include "server/server_manager.h"
#include "server/server_test_client.h"
#include "support/temp_env.h"
#include "support/tiny_lm.h"
#include "support_hub/fake_hub.h"

namespace mirel::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tests ask for "qwen3-1.7b" and look for the files under this name, so it must stay the
// repository that the id maps to.
constexpr const char* kRepo = "mlx-community/Qwen2.5-1.5B-Instruct-4bit";

// pieces is filled only for a streamed reply, while text and finish are set both ways so that the
// two kinds can be compared.
struct Answer {
  std::vector<std::string> pieces;
  std::string text;
  std::string finish;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    common::ModelLicenses::setLicenseDirectoryOverride(fs::path(MIREL_LICENSE_SOURCE_DIR));
    hub_.addRepo(kRepo, test::tinyLmFiles(test::tinyQwen2()));
  }
  // The override outlives the fixture, so without this the next test in the program would inherit
  // it.
  void TearDown() override { common::ModelLicenses::setLicenseDirectoryOverride(std::nullopt); }

  // A fresh pool and server, as after a restart.
  Answer ask(bool stream) {
    // Nothing loaded in memory carries over from an earlier call, so a repeated answer has to come
    // from the files on disk.
    auto pool = std::make_shared<llm::ModelPool>(llm::ModelPool::Options{llm::makeLocalModelLoader(), {}, {}, {}});
    ServerManager server("127.0.0.1", 0, pool);
    server.startInBackground();
    // Port 0 lets the system choose, so the address is known only after the server has started.
    const std::string url = "http://127.0.0.1:" + std::to_string(server.boundPort()) + "/v1/chat/completions";
    json body = {{"model", "qwen3-1.7b"},
                 {"messages", {{{"role", "system"}, {"content", "Be brief."}}, {{"role", "user"}, {"content", "Summarise: we met."}}}},
                 {"max_tokens", 5},
                 {"temperature", 0}};
    body["stream"] = stream;
    const test::HttpReply reply = test::httpRequest(url, test::makeOptions("POST", body.dump(), {"Content-Type: application/json"}));
    server.stop();
    Answer a;
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (stream) {
      for (const auto& e : test::splitEvents(reply.body)) {
        // The end marker isn't JSON and would make the parse throw. The substr(6) below drops the
        // six characters of "data: ".
        if (e == "data: [DONE]" || e.rfind("data: ", 0) != 0) continue;
        const json chunk = json::parse(e.substr(6));
        const json& choice = chunk["choices"][0];
        // Not every chunk carries text, and the finish reason is null until the closing one, so
        // each is taken only where present.
        if (choice["delta"].contains("content")) a.pieces.push_back(choice["delta"]["content"]);
        if (!choice["finish_reason"].is_null()) a.finish = choice["finish_reason"];
      }
      for (auto& p : a.pieces) a.text += p;
    } else {
      const json r = reply.json();
      a.text = r["choices"][0]["message"]["content"];
      a.finish = r["choices"][0]["finish_reason"];
    }
    return a;
  }

  test::IsolatedHome home_;
  test::FakeHub hub_;
};

TEST_F(EndToEnd, FetchesOnceThenAnswersFromDisk) {
  const fs::path folder = home_.dataHome() / "Mirel" / "models" / kRepo;
  Answer first;
  {
    test::ScopedEnv endpoint{"HF_ENDPOINT", hub_.url()};
    test::ScopedEnv online{"HF_HUB_OFFLINE", std::nullopt};
    first = ask(true);
    EXPECT_FALSE(hub_.fileRequests().empty());
    EXPECT_TRUE(fs::exists(folder / "config.json"));
    EXPECT_TRUE(fs::exists(folder / "model.safetensors"));
    EXPECT_TRUE(fs::is_directory(folder / "ModelLicenses"));
    EXPECT_FALSE(fs::is_empty(folder / "ModelLicenses"));
    // With max_tokens at 5, each generated token arrives as its own content piece.
    EXPECT_EQ(first.pieces.size(), 5u);
    EXPECT_EQ(first.finish, "length");  // the real runner stopped at max_tokens
    const Answer whole = ask(false);
    EXPECT_EQ(whole.finish, "length");
    // Temperature 0 removes the random choice of tokens, so separate runs can be compared word for
    // word.
    EXPECT_EQ(whole.text, first.text);
    // Forgets the requests of the first fetch, so the empty list below speaks for the next run
    // alone.
    hub_.clearRequests();
    EXPECT_EQ(ask(true).text, first.text);
    EXPECT_TRUE(hub_.fileRequests().empty());
  }
  // Nothing answers at this address, so a run that still needed the hub for a file would fail
  // here.
  test::ScopedEnv closed{"HF_ENDPOINT", test::FakeHub::closedPortUrl()};
  EXPECT_EQ(ask(true).text, first.text);
}

TEST_F(EndToEnd, UnreachableHubIsALoadFailure) {
  test::ScopedEnv closed{"HF_ENDPOINT", test::FakeHub::closedPortUrl()};
  test::ScopedEnv online{"HF_HUB_OFFLINE", std::nullopt};
  auto pool = std::make_shared<llm::ModelPool>(llm::ModelPool::Options{llm::makeLocalModelLoader(), {}, {}, {}});
  try {
    pool->preloadModel("qwen3-1.7b");
    FAIL();
  } catch (const std::exception& e) {
    // Only the prefix is fixed; the reason after it depends on how the connection failed.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to load model 'qwen3-1.7b': ", 0), 0u) << e.what();
  }
  // A failed fetch must leave no folder behind that a later load could take for a finished model.
  EXPECT_FALSE(fs::exists(home_.dataHome() / "Mirel" / "models" / kRepo));
}

}  // namespace
}  // namespace mirel::server
